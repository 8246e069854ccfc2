/* Runs a program and prints its peak resident memory in KiB. A child started straight from a
   large process reports that process's peak (exec keeps the parent's high-water mark of a
   vfork-style spawn), so the measured program is forked from this small one instead.
   Usage: hook_bench_peak_rss <program> [args...] */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return 1;
  printf("%ld\n", usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
