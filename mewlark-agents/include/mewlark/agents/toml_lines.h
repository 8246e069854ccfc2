#pragma once
// Line-based editing of a TOML file that belongs to someone else (Codex's config.toml): only
// our own lines change, everything else stays byte for byte. The TOML reader is used to find
// where tables are written, never to re-serialise the file.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mewlark/base/json.h"

namespace mewlark::agents {

// Split at line feeds; a carriage return before a line feed is dropped and a final line feed
// gives no empty last line.
std::vector<std::string> split_toml_lines(std::string_view text);
// The lines joined as `original` is written: its line end (CR LF when its first line ends so),
// and a final line end only when it has one (or is empty).
std::string join_toml_lines_as(const std::vector<std::string>& lines, std::string_view original);
// True when split_toml_lines and join_toml_lines_as give the text back byte for byte (false for
// mixed or lone-CR line ends), so that an edit of some lines keeps every other byte.
bool toml_lines_keep(std::string_view text);
// Trimmed text is non-empty, begins with "[" and ends with "]".
bool is_toml_header_line(std::string_view line);
// The line, without leading white space, begins with `key` and what follows, again without
// leading white space, begins with "=" ("hooks=1" and "  hooks = 1" yes, "hooks_x = 1" no).
bool is_toml_key_line(std::string_view line, std::string_view key);

// Deepest nesting of tables, dotted keys, arrays and inline tables a TOML text may have; the
// agents' configuration files are a few levels deep.
inline constexpr size_t kTomlMaxDepth = 128;
// How many tables and arrays deep a tree read from a text within kTomlMaxDepth can be at most
// (an array of tables adds an array and a table for one header segment).
inline constexpr size_t kTomlTreeDepthLimit = 2 * kTomlMaxDepth + 2;

// A parsed TOML text that can say on which line each table is written.
class TomlDocument {
 public:
  // The reader's description with its line and column when the text is not TOML 1.0; a text
  // nested deeper than kTomlMaxDepth is refused before it is read.
  static std::expected<TomlDocument, std::string> parse(std::string_view text);
  TomlDocument(TomlDocument&&) noexcept;
  TomlDocument& operator=(TomlDocument&&) noexcept;
  ~TomlDocument();

  enum class TableForm {
    Absent,   // no table of that name
    Section,  // written under a header line of its own
    Other,    // exists, but as an inline table, through dotted keys or only as a parent table
  };
  struct TableLocation {
    TableForm form = TableForm::Absent;
    size_t header_line = 0;  // index of the header line (Section only)
  };
  TableLocation locate_table(const std::vector<std::string>& path) const;

  std::optional<bool> boolean_at(const std::vector<std::string>& path) const;
  // The whole document as a JSON value, to compare two readings: tables as objects, arrays as
  // arrays, texts, integers and booleans as themselves; floats, dates and times as objects
  // {"float": text} and {"date": text}.
  Json tree() const;
  std::optional<std::string> text_at(const std::vector<std::string>& path) const;

  // True for a line (index from 0) inside a value that spans lines.
  bool is_continuation(size_t line) const;
  // First header line at or after `start`, or `line_count`.
  size_t section_end(size_t start, size_t line_count) const;

 private:
  struct Impl;
  explicit TomlDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// `set_toml_key` over lines[start, end): replaces the first line whose key is `key` (lines
// inside multi-line values skipped when a document is given) by "key = value", or inserts
// that line at `end`. True when it inserted.
bool set_toml_key(std::vector<std::string>& lines, size_t start, size_t end, std::string_view key,
                  std::string_view value, const TomlDocument* layout = nullptr);

}  // namespace mewlark::agents
