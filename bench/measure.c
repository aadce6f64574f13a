/* Runs a command with its output sent to /dev/null and prints
 * "<wall seconds> <peak RSS KiB> <bytes read>", for bench/bench_query.sh:
 * the bytes read are what the process tree read through read calls (rchar,
 * pipes included), taken from /proc before the finished child is reaped;
 * the peak RSS is the largest of the process and its waited-for children. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: measure CMD [ARG...]\n");
    return 2;
  }
  double t0 = now();
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  siginfo_t info;
  if (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0) return 1;
  double wall = now() - t0;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/io", (int)pid);
  long long rchar = -1;
  FILE* f = fopen(path, "r");
  if (f) {
    char line[256];
    while (fgets(line, sizeof line, f))
      if (strncmp(line, "rchar:", 6) == 0) rchar = atoll(line + 6);
    fclose(f);
  }
  int status;
  struct rusage ru;
  wait4(pid, &status, 0, &ru);
  printf("%.4f %ld %lld\n", wall, ru.ru_maxrss, rchar);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
