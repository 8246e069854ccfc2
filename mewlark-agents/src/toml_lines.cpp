#include "mewlark/agents/toml_lines.h"

#include <sstream>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>
#include <toml++/toml.h>

#include "mewlark/base/lines.h"
#include "mewlark/base/text.h"

namespace mewlark::agents {

std::vector<std::string> split_toml_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : lines_of(text, LineEnds::CrLf)) lines.emplace_back(line);
  return lines;
}

std::string join_toml_lines_as(const std::vector<std::string>& lines, std::string_view original) {
  const size_t first_break = original.find('\n');
  const std::string_view eol =
      first_break != std::string_view::npos && first_break > 0 && original[first_break - 1] == '\r' ? "\r\n" : "\n";
  const bool final_break = original.empty() || original.ends_with('\n');
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (i + 1 < lines.size() || final_break) out += eol;
  }
  return out;
}

bool toml_lines_keep(std::string_view text) { return join_toml_lines_as(split_toml_lines(text), text) == text; }

bool is_toml_header_line(std::string_view line) {
  line = trim_ws(line);
  return !line.empty() && line.front() == '[' && line.back() == ']';
}

bool is_toml_key_line(std::string_view line, std::string_view key) {
  line = trim_start_ws(line);
  if (!line.starts_with(key)) return false;
  return trim_start_ws(line.substr(key.size())).starts_with('=');
}

struct TomlDocument::Impl {
  toml::table root;
  std::vector<std::string> lines;
  std::set<size_t> headers;
  std::set<size_t> continuations;

  // toml++ counts lines from 1.
  static size_t index_of(const toml::source_position& position) { return position.line > 0 ? position.line - 1 : 0; }

  bool starts_header(size_t index) const {
    return index < lines.size() && trim_start_ws(strip_leading_bom(lines[index])).starts_with('[');
  }

  // Iterative, so the walk's own depth never depends on the file.
  void scan(const toml::node& top) {
    std::vector<const toml::node*> pending{&top};
    while (!pending.empty()) {
      const toml::node& node = *pending.back();
      pending.pop_back();
      const toml::source_region& region = node.source();
      size_t begin = index_of(region.begin), end = index_of(region.end);
      if (const toml::table* table = node.as_table()) {
        // A table's region begins at its header, or at the header or key line that made it.
        if (!table->is_inline() && starts_header(begin)) headers.insert(begin);
        for (auto&& [key, child] : *table) pending.push_back(&child);
        continue;
      }
      if (const toml::array* array = node.as_array()) {
        if (array->is_array_of_tables()) {
          for (const toml::node& element : *array) pending.push_back(&element);
          continue;
        }
      }
      for (size_t line = begin + 1; line <= end; ++line) continuations.insert(line);
    }
  }

  const toml::node* find(const std::vector<std::string>& path) const {
    const toml::node* node = &root;
    for (const std::string& key : path) {
      const toml::table* table = node->as_table();
      if (!table) return nullptr;
      node = table->get(key);
      if (!node) return nullptr;
    }
    return node;
  }
};

namespace {

// How many tables and arrays deep the tree nests (the root table is level 1), walked without
// recursion.
size_t tree_depth(const toml::table& root) {
  size_t deepest = 0;
  std::vector<std::pair<const toml::node*, size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    const auto [node, level] = pending.back();
    pending.pop_back();
    if (const toml::table* table = node->as_table()) {
      deepest = std::max(deepest, level);
      for (auto&& [key, child] : *table) pending.emplace_back(&child, level + 1);
    } else if (const toml::array* array = node->as_array()) {
      deepest = std::max(deepest, level);
      for (const toml::node& element : *array) pending.emplace_back(&element, level + 1);
    }
  }
  return deepest;
}

// Frees a tree without recursing over its depth: each table or array is emptied into the work
// lists before it is destroyed, so every destructor meets only shallow children.
void free_flat(toml::table&& root) {
  std::vector<toml::table> tables;
  std::vector<toml::array> arrays;
  tables.push_back(std::move(root));
  auto take = [&](toml::node& child) {
    if (toml::table* table = child.as_table()) tables.push_back(std::move(*table));
    else if (toml::array* array = child.as_array()) arrays.push_back(std::move(*array));
  };
  while (!tables.empty() || !arrays.empty()) {
    if (!tables.empty()) {
      toml::table table = std::move(tables.back());
      tables.pop_back();
      for (auto&& [key, child] : table) take(child);
    } else {
      toml::array array = std::move(arrays.back());
      arrays.pop_back();
      for (toml::node& element : array) take(element);
    }
  }
}

// True when `line`, read as a TOML document of its own, is exactly the header of `path`.
bool header_names(std::string_view line, const std::vector<std::string>& path) {
  // A byte-order mark can only stand before the first line.
  std::string_view trimmed = trim_start_ws(strip_leading_bom(line));
  if (!trimmed.starts_with('[') || trimmed.starts_with("[[")) return false;
  try {
    toml::table alone = toml::parse(line);
    const toml::table* table = &alone;
    for (const std::string& key : path) {
      if (table->size() != 1) return false;
      const toml::table* next = table->get_as<toml::table>(key);
      if (!next) return false;
      table = next;
    }
    return table->empty();
  } catch (const toml::parse_error&) {
    return false;
  }
}

}  // namespace

namespace {

// How deep the TOML reader would nest tables and values for `text`: the segments of the
// current table header plus, for every key/value, the segments of its (dotted) key and the
// arrays and inline tables it opens. Strings and comments are skipped the way the reader reads
// them. The reader recurses (and frees its tree recursively) over that depth, so a hostile file
// is refused before it is parsed. Returns the line of the first place deeper than `limit`.
//
// Where this walk and the reader could see the text differently, the walk takes the deeper
// reading: a "[" wherever a key may stand counts as a table header (whatever stands before it
// on its line: a byte-order mark, another character the reader would refuse), because the
// reader builds the header's tables before it finds the fault that makes it give up.
std::optional<size_t> toml_too_deep_at(std::string_view text, size_t limit) {
  enum class Context { Key, Value };
  Context context = Context::Key;
  size_t header = 0, line = 1, segments = 1, pending = 0, nested = 0;
  // Each open array or inline table: what it added to the depth, and whether it is a table.
  struct Frame {
    size_t weight;
    bool table;
  };
  std::vector<Frame> frames;
  auto too_deep = [&](size_t extra) { return header + nested + extra > limit; };
  // Skips a string starting at i (quote char at text[i]); returns the index after it.
  auto skip_string = [&](size_t i) {
    const char quote = text[i];
    const std::string_view delimiter = quote == '"' ? std::string_view("\"\"\"") : std::string_view("'''");
    const bool multi = text.substr(i, 3) == delimiter;
    size_t pos = i + (multi ? 3 : 1);
    while (pos < text.size()) {
      char c = text[pos];
      if (c == '\n') {
        if (!multi) return pos;  // an unterminated string ends with its line
        ++line;
      }
      if (c == '\\' && quote == '"') {
        // An escape; a single-line string cannot go on past its line, whatever it escapes.
        if (pos + 1 < text.size() && text[pos + 1] == '\n') {
          if (!multi) return pos + 1;
          ++line;
        }
        pos += 2;
        continue;
      }
      if (c == quote && !multi) return pos + 1;
      if (c == quote && text.substr(pos, 3) == delimiter) {
        // One or two quotes of the text itself may stand just before the closing three.
        size_t run = 3;
        while (run < 5 && pos + run < text.size() && text[pos + run] == quote) ++run;
        return pos + run;
      }
      ++pos;
    }
    return pos;
  };
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
      if (frames.empty()) context = Context::Key, segments = 1;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (context == Context::Key && frames.empty() && c == '[') {
      // A table header: count its dotted segments ([[x]] adds the array's level).
      size_t count = 1;
      size_t pos = i + 1;
      if (pos < text.size() && text[pos] == '[') ++count, ++pos;
      while (pos < text.size() && text[pos] != ']' && text[pos] != '\n') {
        if (text[pos] == '"' || text[pos] == '\'') {
          pos = skip_string(pos);
          continue;
        }
        if (text[pos] == '.') ++count;
        ++pos;
      }
      header = count;
      if (header > limit) return line;
      while (pos < text.size() && text[pos] != '\n') ++pos;
      i = pos;
      continue;
    }
    if (c == '"' || c == '\'') {
      i = skip_string(i);
      continue;
    }
    if (context == Context::Key) {
      if (c == '.') {
        ++segments;
      } else if (c == '=') {
        pending = segments;
        if (too_deep(pending)) return line;
        context = Context::Value;
      } else if (c == '}' && !frames.empty()) {
        nested -= frames.back().weight;
        frames.pop_back();
        context = Context::Value;
        pending = 0;
      }
      ++i;
      continue;
    }
    // A value.
    if (c == '[' || c == '{') {
      size_t weight = std::max<size_t>(pending, 1);
      if (too_deep(weight)) return line;
      frames.push_back({weight, c == '{'});
      nested += weight;
      pending = 1;
      if (c == '{') context = Context::Key, segments = 1;
    } else if ((c == ']' || c == '}') && !frames.empty()) {
      nested -= frames.back().weight;
      frames.pop_back();
      pending = 0;
    } else if (c == ',' && !frames.empty()) {
      if (frames.back().table) context = Context::Key, segments = 1;
      else pending = 1;
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace

TomlDocument::TomlDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
TomlDocument::~TomlDocument() = default;

std::expected<TomlDocument, std::string> TomlDocument::parse(std::string_view text) {
  if (auto at = toml_too_deep_at(text, kTomlMaxDepth)) {
    return std::unexpected(fmt::format("tables or values nested deeper than {} levels (line {})", kTomlMaxDepth, *at));
  }
  auto impl = std::make_unique<Impl>();
  try {
    impl->root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(fmt::format("{} (line {}, column {})", error.description(), error.source().begin.line,
                                       error.source().begin.column));
  }
  // The walk before the reader should have refused anything this deep; a text that gets past it
  // all the same is refused here, and its tree freed without recursion.
  if (tree_depth(impl->root) > kTomlTreeDepthLimit) {
    free_flat(std::move(impl->root));
    return std::unexpected(fmt::format("tables or values nested deeper than {} levels", kTomlMaxDepth));
  }
  impl->lines = split_toml_lines(text);
  impl->scan(impl->root);
  return TomlDocument(std::move(impl));
}

TomlDocument::TableLocation TomlDocument::locate_table(const std::vector<std::string>& path) const {
  const toml::node* node = impl_->find(path);
  if (!node) return {};
  const toml::table* table = node->as_table();
  if (!table) return {TableForm::Other};
  size_t line = Impl::index_of(table->source().begin);
  if (!table->is_inline() && line < impl_->lines.size() && header_names(impl_->lines[line], path)) {
    return {TableForm::Section, line};
  }
  return {TableForm::Other};
}

std::optional<bool> TomlDocument::boolean_at(const std::vector<std::string>& path) const {
  const toml::node* node = impl_->find(path);
  if (!node) return std::nullopt;
  return node->value_exact<bool>();
}

std::optional<std::string> TomlDocument::text_at(const std::vector<std::string>& path) const {
  const toml::node* node = impl_->find(path);
  if (!node || !node->is_string()) return std::nullopt;
  return node->value_exact<std::string>();
}

namespace {

Json node_json(const toml::node& node) {
  if (const toml::table* table = node.as_table()) {
    Json out = Json::object();
    for (const auto& [key, value] : *table) out[std::string(key.str())] = node_json(value);
    return out;
  }
  if (const toml::array* array = node.as_array()) {
    Json out = Json::array();
    for (const toml::node& element : *array) out.push_back(node_json(element));
    return out;
  }
  if (const auto* text = node.as_string()) return text->get();
  if (const auto* integer = node.as_integer()) return integer->get();
  if (const auto* boolean = node.as_boolean()) return boolean->get();
  std::ostringstream shown;
  if (const auto* number = node.as_floating_point()) {
    shown << *number;
    return Json{{"float", shown.str()}};
  }
  node.visit([&shown](const auto& value) { shown << value; });
  return Json{{"date", shown.str()}};
}

}  // namespace

Json TomlDocument::tree() const { return node_json(impl_->root); }

bool TomlDocument::is_continuation(size_t line) const { return impl_->continuations.contains(line); }

size_t TomlDocument::section_end(size_t start, size_t line_count) const {
  auto it = impl_->headers.lower_bound(start);
  return it == impl_->headers.end() ? line_count : std::min(*it, line_count);
}

bool set_toml_key(std::vector<std::string>& lines, size_t start, size_t end, std::string_view key,
                  std::string_view value, const TomlDocument* layout) {
  std::string line = fmt::format("{} = {}", key, value);
  for (size_t i = start; i < end && i < lines.size(); ++i) {
    if (layout && layout->is_continuation(i)) continue;
    if (is_toml_key_line(lines[i], key)) {
      lines[i] = std::move(line);
      return false;
    }
  }
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(std::min(end, lines.size())), std::move(line));
  return true;
}

}  // namespace mewlark::agents
