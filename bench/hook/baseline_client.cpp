// The floor for a helper run: connect to a Unix socket and write one line, nothing else.
// Usage: hook_bench_baseline_client <socket path> <line>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  size_t len = std::strlen(argv[2]);
  argv[2][len] = '\n';  // replace the terminator: one write of the line and its break
  if (::write(fd, argv[2], len + 1) != static_cast<ssize_t>(len + 1)) return 1;
  ::close(fd);
  return 0;
}
