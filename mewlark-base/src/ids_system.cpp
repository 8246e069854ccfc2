#include "mewlark/base/ids_system.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace mewlark {

void SystemRandom::fill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy source at all: ids would not be unique
    }
    done += static_cast<size_t>(n);
  }
}

Random& DefaultBackend<Random>::instance() {
  static SystemRandom system;
  return system;
}

}  // namespace mewlark
