#pragma once
// The bytes of a connection's unfinished line (and what came after it). Large buffers are mapped
// from the system directly, so that their memory goes back to it as soon as they shrink or go:
// the allocator would keep freed blocks of that size for itself.

#include <cstddef>
#include <string_view>

namespace mewlark::ipc::detail {

class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer();

  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  // The capacity that appending `more` bytes needs (the present one when they fit).
  size_t capacity_for(size_t more, size_t largest) const;
  // Appends, at the capacity `capacity_for` gave.
  bool append(const char* bytes, size_t n, size_t capacity);
  // Takes the first `n` bytes out; a buffer left mostly empty gives its memory back.
  void consume(size_t n);
  void clear();

 private:
  static constexpr size_t kSmall = 8192;
  static constexpr size_t kMapped = 64 * 1024;

  static char* new_block(size_t capacity);
  static void free_block(char* p, size_t capacity);
  bool resize(size_t capacity);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace mewlark::ipc::detail
