/* The floor for a relay run: read the event from standard input, connect to the application's
   socket and write it as one line. Usage: hook_bench_baseline_client <socket path> */
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  static char line[1 << 16];
  size_t len = 0;
  ssize_t n;
  if (argc < 2) return 64;
  while (len < sizeof line - 1 && (n = read(0, line + len, sizeof line - 1 - len)) > 0) len += (size_t)n;
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
  line[len++] = '\n';
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
  for (size_t off = 0; off < len; off += (size_t)n)
    if ((n = write(fd, line + off, len - off)) <= 0) return 1;
  close(fd);
  return 0;
}
