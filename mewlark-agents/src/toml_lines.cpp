#include "mewlark/agents/toml_lines.h"

#include <fmt/format.h>

#include <set>
#include <toml++/toml.h>

#include "mewlark/base/text.h"

namespace mewlark::agents {

std::vector<std::string> split_toml_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string join_toml_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

bool is_toml_header_line(std::string_view line) {
  line = trim_ws(line);
  return !line.empty() && line.front() == '[' && line.back() == ']';
}

bool is_toml_key_line(std::string_view line, std::string_view key) {
  line = trim_start_ws(line);
  if (!line.starts_with(key)) return false;
  return trim_start_ws(line.substr(key.size())).starts_with('=');
}

size_t toml_section_end(const std::vector<std::string>& lines, size_t start) {
  for (size_t i = start; i < lines.size(); ++i) {
    if (is_toml_header_line(lines[i])) return i;
  }
  return lines.size();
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

  void scan(const toml::node& node) {
    const toml::source_region& region = node.source();
    size_t begin = index_of(region.begin), end = index_of(region.end);
    if (const toml::table* table = node.as_table()) {
      // A table's region begins at its header, or at the header or key line that made it.
      if (!table->is_inline() && starts_header(begin)) headers.insert(begin);
      for (auto&& [key, child] : *table) scan(child);
      return;
    }
    if (const toml::array* array = node.as_array()) {
      if (array->is_array_of_tables()) {
        for (const toml::node& element : *array) scan(element);
        return;
      }
    }
    for (size_t line = begin + 1; line <= end; ++line) continuations.insert(line);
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

TomlDocument::TomlDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
TomlDocument::~TomlDocument() = default;

std::expected<TomlDocument, std::string> TomlDocument::parse(std::string_view text) {
  auto impl = std::make_unique<Impl>();
  try {
    impl->root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(fmt::format("{} (line {}, column {})", error.description(), error.source().begin.line,
                                       error.source().begin.column));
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

bool TomlDocument::is_header(size_t line) const { return impl_->headers.contains(line); }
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
