// The line buffer's memory: small blocks from the allocator, large ones mapped from the system.
#include "line_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace mewlark::ipc::detail {

LineBuffer::~LineBuffer() { free_block(data_, capacity_); }

// Doubles the capacity, with `largest` capping the doubling but not the need itself. With 8000
// bytes in a block of 8192, 500 more need 8500, so the answer is 16384 if `largest` allows it.
size_t LineBuffer::capacity_for(size_t more, size_t largest) const {
  const size_t needed = size_ + more;
  if (needed <= capacity_) return capacity_;
  size_t grown = std::max<size_t>(kSmall, std::min(capacity_ * 2, largest));
  return std::max(grown, needed);
}

bool LineBuffer::append(const char* bytes, size_t n, size_t capacity) {
  if (capacity != capacity_ && !resize(capacity)) return false;
  std::memcpy(data_ + size_, bytes, n);
  size_ += n;
  return true;
}

// `n` must not exceed the size. With a capacity of 65536, 10000 bytes left shrink the block to
// 10000, and 100 left shrink it to 8192. If no smaller block can be had, the old one simply stays.
void LineBuffer::consume(size_t n) {
  std::memmove(data_, data_ + n, size_ - n);
  size_ -= n;
  if (capacity_ > kSmall && size_ <= capacity_ / 4) resize(size_ == 0 ? 0 : std::max(kSmall, size_));
}

void LineBuffer::clear() {
  size_ = 0;
  resize(0);
}

char* LineBuffer::new_block(size_t capacity) {
  if (capacity == 0) return nullptr;
  if (capacity < kMapped) return static_cast<char*>(std::malloc(capacity));
  void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

// `capacity` must be the one the block was made with, since it decides between free and munmap.
void LineBuffer::free_block(char* p, size_t capacity) {
  if (!p) return;
  if (capacity < kMapped) std::free(p);
  else ::munmap(p, capacity);
}

// The old block is released only after the copy, so a failure leaves the buffer as it was.
// `capacity` must cover the bytes still held, which is why clear() zeroes the size first.
bool LineBuffer::resize(size_t capacity) {
  char* block = new_block(capacity);
  if (capacity > 0 && !block) return false;
  if (size_ > 0 && block) std::memcpy(block, data_, size_);
  free_block(data_, capacity_);
  data_ = block;
  capacity_ = capacity;
  return true;
}

}  // namespace mewlark::ipc::detail
