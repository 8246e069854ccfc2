// Line comparison for edit previews: Myers' shortest edit script in linear space (the
// middle-snake bisection), over lines mapped to integer ids.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mewlark/agents/tool_summary.h"

namespace mewlark::agents {

namespace {

enum class Op : char { Equal = ' ', Delete = '-', Insert = '+' };

struct Edit {
  Op op;
  int line;  // index into the old lines (Equal, Delete) or the new lines (Insert)
};

// Lines keep their ending; a line ends after "\n", after "\r\n" or after a lone "\r".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    bool end = text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'));
    if (end) {
      lines.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

class Differ {
 public:
  Differ(std::vector<int> a, std::vector<int> b) : a_(std::move(a)), b_(std::move(b)) {}

  std::vector<Edit> run() {
    int n = static_cast<int>(a_.size());
    int m = static_cast<int>(b_.size());
    int prefix = 0;
    while (prefix < n && prefix < m && a_[prefix] == b_[prefix]) ++prefix;
    int suffix = 0;
    while (suffix < n - prefix && suffix < m - prefix &&
           a_[n - 1 - suffix] == b_[m - 1 - suffix]) {
      ++suffix;
    }
    for (int i = 0; i < prefix; ++i) edits_.push_back({Op::Equal, i});
    size_t stretch = static_cast<size_t>(n - prefix - suffix) + static_cast<size_t>(m - prefix - suffix);
    if (stretch > kLineDiffMaxSearchLines) {
      replace(prefix, n - suffix, prefix, m - suffix);
    } else {
      diff(prefix, n - suffix, prefix, m - suffix);
    }
    for (int i = n - suffix; i < n; ++i) edits_.push_back({Op::Equal, i});
    return std::move(edits_);
  }

 private:
  void replace(int a0, int a1, int b0, int b1) {
    for (int i = a0; i < a1; ++i) edits_.push_back({Op::Delete, i});
    for (int j = b0; j < b1; ++j) edits_.push_back({Op::Insert, j});
  }

  // Shortest edit script of a[a0, a1) into b[b0, b1).
  void diff(int a0, int a1, int b0, int b1) {
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) edits_.push_back({Op::Equal, a0++}), ++b0;
    int tail = 0;
    while (a0 < a1 - tail && b0 < b1 - tail && a_[a1 - 1 - tail] == b_[b1 - 1 - tail]) ++tail;
    a1 -= tail;
    b1 -= tail;
    if (a0 == a1 || b0 == b1) {
      replace(a0, a1, b0, b1);
    } else {
      auto [x, y] = bisect(a0, a1, b0, b1);
      diff(a0, x, b0, y);
      diff(x, a1, y, b1);
    }
    for (int i = 0; i < tail; ++i) edits_.push_back({Op::Equal, a1 + i});
  }

  // A point on a shortest edit path that splits the problem in two (Myers' middle snake,
  // searched from both ends at once). Both ranges are non-empty and differ at both ends.
  std::pair<int, int> bisect(int a0, int a1, int b0, int b1) {
    const int n = a1 - a0;
    const int m = b1 - b0;
    const int max_d = (n + m + 1) / 2;
    const int offset = max_d;
    const int width = 2 * max_d + 2;
    forward_.assign(width, -1);
    backward_.assign(width, -1);
    forward_[offset + 1] = 0;
    backward_[offset + 1] = 0;
    const int delta = n - m;
    const bool odd = (delta & 1) != 0;
    // Diagonals that ran off the grid are skipped in later rounds.
    int k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;
    for (int d = 0; d < max_d; ++d) {
      for (int k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
        const int i1 = offset + k1;
        int x1 = (k1 == -d || (k1 != d && forward_[i1 - 1] < forward_[i1 + 1])) ? forward_[i1 + 1]
                                                                               : forward_[i1 - 1] + 1;
        int y1 = x1 - k1;
        while (x1 < n && y1 < m && a_[a0 + x1] == b_[b0 + y1]) ++x1, ++y1;
        forward_[i1] = x1;
        if (x1 > n) {
          k1_end += 2;
        } else if (y1 > m) {
          k1_start += 2;
        } else if (odd) {
          const int i2 = offset + delta - k1;
          if (i2 >= 0 && i2 < width && backward_[i2] != -1 && x1 >= n - backward_[i2]) {
            return {a0 + x1, b0 + y1};
          }
        }
      }
      for (int k2 = -d + k2_start; k2 <= d - k2_end; k2 += 2) {
        const int i2 = offset + k2;
        int x2 = (k2 == -d || (k2 != d && backward_[i2 - 1] < backward_[i2 + 1]))
                     ? backward_[i2 + 1]
                     : backward_[i2 - 1] + 1;
        int y2 = x2 - k2;
        while (x2 < n && y2 < m && a_[a1 - 1 - x2] == b_[b1 - 1 - y2]) ++x2, ++y2;
        backward_[i2] = x2;
        if (x2 > n) {
          k2_end += 2;
        } else if (y2 > m) {
          k2_start += 2;
        } else if (!odd) {
          const int i1 = offset + delta - k2;
          if (i1 >= 0 && i1 < width && forward_[i1] != -1) {
            const int x1 = forward_[i1];
            const int y1 = offset + x1 - i1;
            if (x1 >= n - x2) return {a0 + x1, b0 + y1};
          }
        }
      }
    }
    // Not reached for non-empty ranges; a split at the far corner keeps the script valid.
    return {a1, b0};
  }

  std::vector<int> a_;
  std::vector<int> b_;
  std::vector<int> forward_;
  std::vector<int> backward_;
  std::vector<Edit> edits_;
};

void append_line(std::string& out, char sign, std::string_view line) {
  while (line.ends_with('\n')) line.remove_suffix(1);
  out += sign;
  out += line;
  out += '\n';
}

}  // namespace

std::string line_diff_text(std::string_view old_text, std::string_view new_text) {
  std::vector<std::string_view> old_lines = split_lines(old_text);
  std::vector<std::string_view> new_lines = split_lines(new_text);
  std::unordered_map<std::string_view, int> ids;
  auto to_ids = [&](const std::vector<std::string_view>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    for (std::string_view line : lines) out.push_back(ids.try_emplace(line, static_cast<int>(ids.size())).first->second);
    return out;
  };
  std::vector<int> a = to_ids(old_lines);
  std::vector<int> b = to_ids(new_lines);
  std::vector<Edit> edits = Differ(std::move(a), std::move(b)).run();

  // Within each changed stretch every "-" line comes before every "+" line.
  std::string out;
  std::vector<int> inserts;
  auto flush_inserts = [&] {
    for (int j : inserts) append_line(out, '+', new_lines[j]);
    inserts.clear();
  };
  for (const Edit& edit : edits) {
    switch (edit.op) {
      case Op::Equal:
        flush_inserts();
        append_line(out, ' ', old_lines[edit.line]);
        break;
      case Op::Delete:
        append_line(out, '-', old_lines[edit.line]);
        break;
      case Op::Insert:
        inserts.push_back(edit.line);
        break;
    }
  }
  flush_inserts();
  return out;
}

}  // namespace mewlark::agents
