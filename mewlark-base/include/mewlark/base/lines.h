#pragma once
// Text read line by line, as views into the text. A line ends at "\n", which is not part of it;
// the last line need not end in one, and a final "\n" starts no empty line after it, so "" has
// no lines, "a" and "a\n" one, "a\n\n" two ("a" and "").
//
// The view is over complete text: a stream whose last line may still be arriving keeps its own
// buffer and splits only what ends in "\n".

#include <cstddef>
#include <iterator>
#include <string_view>

namespace mewlark {

enum class LineEnds {
  Lf,          // only "\n" ends a line; a "\r" is text like any other
  CrLf,        // "\r\n" ends a line as one break; a "\r" no "\n" follows stays
  TrailingCr,  // any "\r" at the end of a line goes, the last line's too without a "\n"
};

namespace lines_detail {

constexpr bool drops_cr(LineEnds ends, bool has_lf) {
  return ends == LineEnds::TrailingCr || (ends == LineEnds::CrLf && has_lf);
}

template <bool Backward>
class LineIterator {
 public:
  using value_type = std::string_view;
  using difference_type = std::ptrdiff_t;
  using reference = std::string_view;
  using iterator_category = std::forward_iterator_tag;

  LineIterator() = default;
  LineIterator(std::string_view text, LineEnds ends) : rest_(text), ends_(ends), done_(text.empty()) {
    if constexpr (Backward) {
      next_has_lf_ = rest_.ends_with('\n');
      if (next_has_lf_) rest_.remove_suffix(1);
    }
    if (!done_) take();
  }

  std::string_view operator*() const { return line_; }
  LineIterator& operator++() {
    if (last_)
      done_ = true;
    else
      take();
    return *this;
  }
  LineIterator operator++(int) {
    LineIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(std::default_sentinel_t) const { return done_; }
  bool operator==(const LineIterator& other) const {
    return done_ == other.done_ && (done_ || line_.data() == other.line_.data());
  }

 private:
  void take() {
    bool has_lf = true;
    if constexpr (Backward) {
      const size_t cut = rest_.rfind('\n');
      last_ = cut == std::string_view::npos;
      line_ = last_ ? rest_ : rest_.substr(cut + 1);
      rest_ = last_ ? std::string_view() : rest_.substr(0, cut);
      has_lf = next_has_lf_;
      next_has_lf_ = true;
    } else {
      const size_t cut = rest_.find('\n');
      has_lf = cut != std::string_view::npos;
      line_ = rest_.substr(0, cut);
      rest_ = has_lf ? rest_.substr(cut + 1) : std::string_view();
      last_ = rest_.empty();
    }
    if (drops_cr(ends_, has_lf) && line_.ends_with('\r')) line_.remove_suffix(1);
  }

  std::string_view rest_;
  std::string_view line_;
  LineEnds ends_ = LineEnds::Lf;
  bool done_ = true;
  bool last_ = true;
  bool next_has_lf_ = true;  // backward only: whether the next line taken had a "\n" after it
};

template <bool Backward>
class LineRange {
 public:
  LineRange(std::string_view text, LineEnds ends) : text_(text), ends_(ends) {}
  LineIterator<Backward> begin() const { return {text_, ends_}; }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view text_;
  LineEnds ends_;
};

}  // namespace lines_detail

// The lines of `text`, first to last.
inline lines_detail::LineRange<false> lines_of(std::string_view text, LineEnds ends = LineEnds::Lf) {
  return {text, ends};
}
// The same lines, last to first: for reading the newest records of a log or transcript.
inline lines_detail::LineRange<true> lines_backward(std::string_view text, LineEnds ends = LineEnds::Lf) {
  return {text, ends};
}
// The first line of `text` (all of it when it has no "\n").
inline std::string_view first_line(std::string_view text, LineEnds ends = LineEnds::Lf) {
  const size_t cut = text.find('\n');
  std::string_view line = text.substr(0, cut);
  if (lines_detail::drops_cr(ends, cut != std::string_view::npos) && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace mewlark
