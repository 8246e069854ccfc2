#include "mewlark/agents/json_layout.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include "mewlark/base/text.h"

namespace mewlark::agents {

namespace {

// Where each value of the text lies. The text has already been read as JSON, so the scanner only
// has to find boundaries, never to judge the text.
using Path = std::vector<std::string>;

struct Node {
  size_t begin = 0;
  size_t end = 0;
  char kind = 's';  // '{', '[' or 's' (a scalar)
  struct Item {
    size_t begin = 0;  // the key of a member, else the element itself
    std::string key;   // members only, decoded
    size_t value = 0;  // index of the value's node
  };
  std::vector<Item> items;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  size_t skip_space(size_t at) const {
    while (at < text_.size() && is_json_space(text_[at])) ++at;
    return at;
  }

  size_t string_end(size_t at) const {  // at: the opening quote
    for (size_t i = at + 1; i < text_.size(); ++i) {
      if (text_[i] == '\\') ++i;
      else if (text_[i] == '"') return i + 1;
    }
    return text_.size();
  }

  // Scans the value at `at` (no space before it) into `nodes`; its index.
  size_t value(size_t at, std::vector<Node>& nodes) const {
    const size_t index = nodes.size();
    nodes.push_back(Node{at, at, 's', {}});
    const char c = at < text_.size() ? text_[at] : '\0';
    if (c == '"') {
      nodes[index].end = string_end(at);
      return index;
    }
    if (c != '{' && c != '[') {
      size_t end = at;
      while (end < text_.size() && !is_json_space(text_[end]) && text_[end] != ',' && text_[end] != ']' &&
             text_[end] != '}')
        ++end;
      nodes[index].end = end;
      return index;
    }
    nodes[index].kind = c;
    const char close = c == '{' ? '}' : ']';
    size_t pos = skip_space(at + 1);
    std::vector<Node::Item> items;
    while (pos < text_.size() && text_[pos] != close) {
      Node::Item item;
      item.begin = pos;
      if (c == '{') {
        const size_t key_end = string_end(pos);
        Json key = Json::parse(text_.substr(pos, key_end - pos), nullptr, false);
        if (key.is_string()) item.key = key.get<std::string>();
        pos = skip_space(key_end);
        if (pos < text_.size() && text_[pos] == ':') ++pos;
        pos = skip_space(pos);
      }
      item.value = value(pos, nodes);
      pos = skip_space(nodes[item.value].end);
      items.push_back(std::move(item));
      if (pos < text_.size() && text_[pos] == ',') pos = skip_space(pos + 1);
    }
    nodes[index].items = std::move(items);
    nodes[index].end = std::min(pos + 1, text_.size());
    return index;
  }

 private:
  std::string_view text_;
};

// The file's own way of writing JSON, learnt from its text.
struct Style {
  std::string eol = "\n";
  std::string unit = "  ";      // one level of indentation
  std::string key_sep = ": ";   // between a member's name and its value
  std::string item_space = " ";  // after the comma inside a one-line array or object
  bool multiline = true;         // the document spreads over lines at all
};

class Rewriter {
 public:
  // `text` is the document as written; `bare` the same text with its comments blanked (the
  // same bytes where there are none), which is where its structure is read from.
  Rewriter(std::string_view text, std::string_view bare, std::vector<Node> nodes, const JsonLayoutNotes* restore,
           JsonLayoutNotes* filled)
      : text_(text), bare_(bare), nodes_(std::move(nodes)), restore_(restore), filled_(filled) {}

  void learn_style(size_t root) {
    if (text_.find("\r\n") != std::string_view::npos) style_.eol = "\r\n";
    const Node& node = nodes_[root];
    style_.multiline = bare_.substr(node.begin, node.end - node.begin).find('\n') != std::string_view::npos;
    if (!style_.multiline) style_.item_space = first_member_sep_has_space() ? " " : "";
    // The unit: how much deeper the first member line of the first container spread over lines
    // sits than the line its container opens on.
    for (const Node& candidate : nodes_) {
      if (candidate.kind == 's' || candidate.items.empty()) continue;
      std::string_view lead = bare_leading(candidate, 0);
      const size_t newline = lead.rfind('\n');
      if (newline == std::string_view::npos) continue;
      std::string_view member = lead.substr(newline + 1);
      std::string_view outer = line_indent(candidate.begin);
      if (member.size() > outer.size() && member.starts_with(outer)) {
        style_.unit = std::string(member.substr(outer.size()));
        break;
      }
    }
    for (const Node& candidate : nodes_) {
      if (candidate.kind != '{' || candidate.items.empty()) continue;
      const Node::Item& item = candidate.items.front();
      const size_t key_end = Scanner(bare_).string_end(item.begin);
      std::string_view sep = bare_.substr(key_end, nodes_[item.value].begin - key_end);
      if (sep != text_.substr(key_end, sep.size())) continue;  // a comment there is no style to copy
      style_.key_sep = std::string(sep);
      break;
    }
  }

  // `path`: the object keys that lead to the value from the root; null inside an array.
  std::string rewrite(size_t index, const Json& before, const Json& after, const Path* path) const {
    const Node& node = nodes_[index];
    if (before == after) return std::string(slice(node.begin, node.end));
    if (node.kind == '{' && before.is_object() && after.is_object()) return rewrite_object(node, before, after, path);
    if (node.kind == '[' && before.is_array() && after.is_array()) return rewrite_array(node, before, after, path);
    return fresh(after, line_indent(node.begin), is_inline_context(node));
  }

 private:
  struct Entry {
    std::optional<size_t> original;  // index among the container's items, when it was there
    std::string text;
  };

  std::string_view slice(size_t begin, size_t end) const { return text_.substr(begin, end - begin); }
  std::string_view bare(size_t begin, size_t end) const { return bare_.substr(begin, end - begin); }
  // The text holds no comment between these offsets.
  bool plain(size_t begin, size_t end) const { return slice(begin, end) == bare(begin, end); }

  size_t item_end(const Node::Item& item) const { return nodes_[item.value].end; }

  // The text before item k: after the opening bracket for the first, else from the end of the
  // item before it (the comma included).
  std::string_view leading(const Node& node, size_t k) const {
    const size_t from = k == 0 ? node.begin + 1 : item_end(node.items[k - 1]);
    return slice(from, node.items[k].begin);
  }
  std::string_view bare_leading(const Node& node, size_t k) const {
    const size_t from = k == 0 ? node.begin + 1 : item_end(node.items[k - 1]);
    return bare(from, node.items[k].begin);
  }
  // A separator between two items made of blanks and the comma alone ("," + line end + indent,
  // "\n, " in comma-first style, " , "), which new items can reuse as it is.
  bool is_plain_separator(std::string_view sep, std::string_view bare_sep) const {
    if (sep != bare_sep) return false;
    size_t commas = 0;
    for (char c : sep) {
      if (c == ',') ++commas;
      else if (!is_json_space(c)) return false;
    }
    return commas == 1;
  }

  std::string_view line_indent(size_t at) const {
    const size_t line = text_.rfind('\n', at == 0 ? 0 : at - 1);
    const size_t start = at == 0 || line == std::string_view::npos ? 0 : line + 1;
    size_t end = start;
    while (end < text_.size() && (text_[end] == ' ' || text_[end] == '\t')) ++end;
    return slice(start, end);
  }

  bool first_member_sep_has_space() const {
    for (const Node& node : nodes_) {
      if (node.kind == 's' || node.items.size() < 2) continue;
      std::string_view sep = bare_leading(node, 1);
      const size_t comma = sep.find(',');
      return comma != std::string_view::npos && comma + 1 < sep.size() && sep[comma + 1] == ' ';
    }
    return true;
  }

  bool spreads_over_lines(const Node& node) const {
    if (node.items.empty()) return style_.multiline;
    for (size_t k = 0; k < node.items.size(); ++k) {
      if (bare_leading(node, k).find('\n') != std::string_view::npos) return true;
    }
    return bare(item_end(node.items.back()), node.end).find('\n') != std::string_view::npos;
  }

  // A value that is replaced whole is written on one line when the line it stands on holds more
  // than it (an element of a one-line array, a member of a one-line object).
  bool is_inline_context(const Node& node) const {
    for (const Node& parent : nodes_) {
      if (parent.kind == 's' || node.begin <= parent.begin || node.end >= parent.end) continue;
      for (const Node::Item& item : parent.items) {
        if (&nodes_[item.value] == &node) return !spreads_over_lines(parent);
      }
    }
    return false;
  }

  std::string compact(const Json& value) const {
    if (value.is_object()) {
      if (value.empty()) return "{}";
      std::string out = "{";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += "," + style_.item_space;
        first = false;
        out += to_json_compact(Json(key)) + style_.key_sep + compact(member);
      }
      return out + "}";
    }
    if (value.is_array()) {
      if (value.empty()) return "[]";
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += "," + style_.item_space;
        out += compact(value[i]);
      }
      return out + "]";
    }
    return to_json_compact(value);
  }

  std::string pretty(const Json& value, const std::string& indent) const {
    if (!value.is_structured() || value.empty()) return compact(value);
    const std::string inner = indent + style_.unit;
    std::string out = value.is_object() ? "{" : "[";
    bool first = true;
    if (value.is_object()) {
      for (const auto& [key, member] : value.items()) {
        out += (first ? "" : ",") + style_.eol + inner + to_json_compact(Json(key)) + style_.key_sep +
               pretty(member, inner);
        first = false;
      }
    } else {
      for (const Json& element : value) {
        out += (first ? "" : ",") + style_.eol + inner + pretty(element, inner);
        first = false;
      }
    }
    return out + style_.eol + indent + (value.is_object() ? "}" : "]");
  }

  std::string fresh(const Json& value, std::string_view indent, bool on_one_line) const {
    if (on_one_line || !style_.multiline) return compact(value);
    return pretty(value, std::string(indent));
  }

  // Puts a container back together: items kept from the text keep the separator they had
  // whenever their neighbour before them is kept too; everything else is joined in the
  // container's own style.
  std::string assemble(const Node& node, const std::vector<Entry>& entries, const std::string& member_indent,
                       bool lines, const Path* path) const {
    const char open = text_[node.begin];
    const char close = open == '{' ? '}' : ']';
    const std::string_view inner = slice(node.begin + 1, node.end - 1);
    if (entries.empty()) {
      if (node.items.empty()) return std::string(slice(node.begin, node.end));
      // Emptied: as it was written before anything went into it, when that is known.
      if (std::optional<std::string> was = restored_inner(path)) return open + *was + close;
      return std::string{open, close};
    }
    std::string first, last;
    if (node.items.empty()) {
      // Filled: what stood inside (blanks, a comment) is remembered, so that emptying it again
      // gives it back; a comment stays where it was, before the new items.
      if (!inner.empty() && path && filled_) filled_->inner.emplace_back(*path, std::string(inner));
      const bool commented = inner != bare(node.begin + 1, node.end - 1);
      first = (commented ? std::string(inner) : std::string()) + (lines ? style_.eol + member_indent : std::string());
      last = lines ? style_.eol + std::string(line_indent(node.begin)) : std::string();
    } else {
      first = std::string(leading(node, 0));
      last = std::string(slice(item_end(node.items.back()), node.end - 1));
    }
    const std::string separator = new_item_separator(node, member_indent, lines);
    std::string out(1, open);
    for (size_t p = 0; p < entries.size(); ++p) {
      const Entry& entry = entries[p];
      if (p == 0) out += first;
      else if (entry.original && *entry.original > 0 && entries[p - 1].original == *entry.original - 1)
        out += leading(node, *entry.original);
      else out += separator;
      out += entry.text;
    }
    return out + last + close;
  }

  // What goes between two items that did not stand side by side in the text: the container's
  // own last separator when it is made of blanks and the comma alone (so comma-first lines and a
  // blank before the comma stay as they are), else the comma, then a line end and the indent or
  // the container's one-line spacing.
  std::string new_item_separator(const Node& node, const std::string& member_indent, bool lines) const {
    for (size_t k = node.items.size(); k-- > 1;) {
      std::string_view sep = leading(node, k);
      if (is_plain_separator(sep, bare_leading(node, k))) return std::string(sep);
    }
    return "," + (lines ? style_.eol + member_indent : style_.item_space);
  }

  std::optional<std::string> restored_inner(const Path* path) const {
    if (!path || !restore_) return std::nullopt;
    for (const auto& [at, inner] : restore_->inner) {
      if (at == *path) return inner;
    }
    return std::nullopt;
  }

  // The indent of the container's members: that of its last member's line (blanks only, so a
  // comma-first line gives its own indent, not the comma), or one unit deeper than its opening
  // line when it has none.
  std::string member_indent_of(const Node& node, bool lines) const {
    if (!lines) return {};
    if (!node.items.empty()) {
      std::string_view lead = bare_leading(node, node.items.size() - 1);
      const size_t newline = lead.rfind('\n');
      std::string_view line = newline != std::string_view::npos
                                  ? lead.substr(newline + 1)
                                  : line_indent(node.items.back().begin);
      size_t blanks = 0;
      while (blanks < line.size() && (line[blanks] == ' ' || line[blanks] == '\t')) ++blanks;
      return std::string(line.substr(0, blanks));
    }
    return std::string(line_indent(node.begin)) + style_.unit;
  }

  std::string rewrite_object(const Node& node, const Json& before, const Json& after, const Path* path) const {
    const bool lines = spreads_over_lines(node);
    const std::string indent = member_indent_of(node, lines);
    std::vector<Entry> entries;
    for (size_t k = 0; k < node.items.size(); ++k) {
      const Node::Item& item = node.items[k];
      auto now = after.find(item.key);
      if (now == after.end()) continue;
      const Node& value = nodes_[item.value];
      Path inner_path;
      if (path) {
        inner_path = *path;
        inner_path.push_back(item.key);
      }
      entries.push_back({k, std::string(slice(item.begin, value.begin)) +
                                rewrite(item.value, before.at(item.key), *now, path ? &inner_path : nullptr)});
    }
    for (const auto& [key, value] : after.items()) {
      if (before.contains(key)) continue;
      entries.push_back({std::nullopt, to_json_compact(Json(key)) + style_.key_sep + fresh(value, indent, !lines)});
    }
    return assemble(node, entries, indent, lines, path);
  }

  std::string rewrite_array(const Node& node, const Json& before, const Json& after, const Path* path) const {
    const bool lines = spreads_over_lines(node);
    const std::string indent = member_indent_of(node, lines);
    const size_t n = before.size(), m = after.size();
    // Elements that stayed equal, found as the longest common subsequence; between two of them,
    // the old and new elements that stand side by side and are both objects or both arrays are
    // one element edited (its layout kept), the rest removed or added.
    // The table is bounded: past that size (lists no agent document holds) elements are matched
    // side by side only.
    constexpr size_t kMaxTable = 1 << 22;
    const bool search = (n + 1) * (m + 1) <= kMaxTable;
    std::vector<std::vector<uint32_t>> common(search ? n + 1 : 1, std::vector<uint32_t>(search ? m + 1 : 1, 0));
    for (size_t i = search ? n : 0; i-- > 0;) {
      for (size_t j = m; j-- > 0;) {
        common[i][j] = before[i] == after[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
      }
    }
    std::vector<Entry> entries;
    auto element = [&](size_t k) { return node.items[k].value; };
    auto gap = [&](size_t i0, size_t i1, size_t j0, size_t j1) {
      size_t i = i0, j = j0;
      for (; i < i1 && j < j1; ++i, ++j) {
        const bool same_kind = (before[i].is_object() && after[j].is_object()) ||
                               (before[i].is_array() && after[j].is_array());
        if (!same_kind) break;
        entries.push_back({i, rewrite(element(i), before[i], after[j], nullptr)});
      }
      for (; j < j1; ++j) entries.push_back({std::nullopt, fresh(after[j], indent, !lines)});
    };
    size_t i = 0, j = 0, gap_i = 0, gap_j = 0;
    while (search && i < n && j < m) {
      if (before[i] == after[j]) {
        gap(gap_i, i, gap_j, j);
        entries.push_back({i, std::string(slice(nodes_[element(i)].begin, nodes_[element(i)].end))});
        gap_i = ++i;
        gap_j = ++j;
      } else if (common[i + 1][j] >= common[i][j + 1]) {
        ++i;
      } else {
        ++j;
      }
    }
    gap(gap_i, n, gap_j, m);
    return assemble(node, entries, indent, lines, path);
  }

  std::string_view text_;
  std::string_view bare_;
  std::vector<Node> nodes_;
  const JsonLayoutNotes* restore_;
  JsonLayoutNotes* filled_;
  Style style_;
};

}  // namespace

namespace {

// A character JavaScript reads as white space or a line end that JSON does not (U+000B, U+000C,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF): the length
// of its UTF-8 bytes at `at` and its code point, or a length of 0.
std::pair<size_t, char32_t> script_only_space_at(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u; };
  const unsigned first = byte(0);
  if (first == 0x0B || first == 0x0C) return {1, first};
  if (first == 0xC2 && byte(1) == 0xA0) return {2, 0xA0};
  if (first < 0xE1 || first > 0xEF || (byte(1) & 0xC0) != 0x80 || (byte(2) & 0xC0) != 0x80) return {0, 0};
  const char32_t code = ((first & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
  const bool space = code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 ||
                     code == 0x202F || code == 0x205F || code == 0x3000 || code == 0xFEFF;
  return space ? std::pair<size_t, char32_t>{3, code} : std::pair<size_t, char32_t>{0, 0};
}

// Walks the comments of a text as a reader of JSON with comments does: `on_comment_byte` is
// called for every byte inside a comment (the opening and closing marks included), with the
// comment's own characters JavaScript keeps as white space reported once, at their first byte.
template <class OnByte>
void walk_comments(std::string_view text, OnByte&& on_comment_byte) {
  enum { Code, String, Line, Block } at = Code;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (at) {
      case Code:
        if (c == '"') at = String;
        else if (c == '/' && (next == '/' || next == '*')) {
          at = next == '/' ? Line : Block;
          on_comment_byte(i, 0, U'\0');
          on_comment_byte(++i, 0, U'\0');
        }
        break;
      case String:
        if (c == '\\') ++i;
        else if (c == '"') at = Code;
        break;
      case Line:
      case Block: {
        if (at == Line && c == '\n') {
          at = Code;
          break;
        }
        if (at == Block && c == '*' && next == '/') {
          on_comment_byte(i, 0, U'\0');
          on_comment_byte(++i, 0, U'\0');
          at = Code;
          break;
        }
        const auto [length, code] = script_only_space_at(text, i);
        if (length == 0) {
          on_comment_byte(i, 0, U'\0');
          break;
        }
        on_comment_byte(i, length, code);
        i += length - 1;
        break;
      }
    }
  }
}

}  // namespace

std::string strip_json_comments(std::string_view text) {
  std::string out(text);
  walk_comments(text, [&out](size_t at, size_t kept, char32_t) {
    // The characters JavaScript reads as white space stay, as they stay for the agent's reader.
    if (kept == 0 && !is_json_space(out[at])) out[at] = ' ';
  });
  return out;
}

std::optional<KeptCommentCharacter> first_kept_comment_character(std::string_view text) {
  std::optional<KeptCommentCharacter> found;
  walk_comments(text, [&](size_t at, size_t kept, char32_t code) {
    if (kept == 0 || found) return;
    const std::string_view before = text.substr(0, at);
    const size_t line_start = before.rfind('\n');
    const std::string_view on_line = before.substr(line_start == std::string_view::npos ? 0 : line_start + 1);
    // Columns count characters (a byte that starts no UTF-8 sequence counts as one).
    const size_t column = 1 + static_cast<size_t>(std::count_if(on_line.begin(), on_line.end(), [](char byte) {
                                return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
                              }));
    found = KeptCommentCharacter{1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n')), column, code};
  });
  return found;
}

std::string rewrite_json_text(std::string_view original, const Json& updated, JsonGrammar grammar,
                              const JsonLayoutNotes* restore, JsonLayoutNotes* filled) {
  const std::string stripped = grammar == JsonGrammar::Comments ? strip_json_comments(original) : std::string();
  const std::string_view bare = grammar == JsonGrammar::Comments ? std::string_view(stripped) : original;
  std::optional<Json> before = trim_ws(bare).empty() ? std::nullopt : parse_json(bare);
  if (!before) return to_json_pretty(updated);
  Scanner scanner(bare);
  std::vector<Node> nodes;
  const size_t begin = scanner.skip_space(0);
  const size_t root = scanner.value(begin, nodes);
  const size_t end = nodes[root].end;
  Rewriter rewriter(original, bare, std::move(nodes), restore, filled);
  rewriter.learn_style(root);
  const Path top;
  return std::string(original.substr(0, begin)) + rewriter.rewrite(root, *before, updated, &top) +
         std::string(original.substr(end));
}

}  // namespace mewlark::agents
