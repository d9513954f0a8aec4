// Runs a command RUNS times as a whole process and prints the minimum and median
// wall time in seconds and the peak resident set size in KiB:
//   measure [--status N] RUNS command [args...]   ->   "min median maxrss"
// It fails, printing nothing on stdout, when a run exits with a status other than
// N (0 by default): a refusal is timed only where it is what is measured.
// The command's stdout goes to /dev/null, so that what it prints there (the tree
// of ancestrix-tree) is neither mixed with the figures nor paid for by a terminal.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <vector>

extern char **environ;

int main(int argc, char **argv) {
  char *end = nullptr;
  long expected = 0;
  if (argc > 2 && strcmp(argv[1], "--status") == 0) {
    expected = strtol(argv[2], &end, 10);
    if (*end != '\0' || expected < 0 || expected > 255) expected = -1;
    argc -= 2;
    argv += 2;
  }
  long runs = argc < 3 ? 0 : strtol(argv[1], &end, 10);
  if (expected < 0 || runs < 1 || runs > 1000000 || *end != '\0') {
    fprintf(stderr, "usage: measure [--status N] RUNS command [args...]   (RUNS from 1, N from 0 to 255)\n");
    return 2;
  }
  std::vector<double> times;
  long maxRss = 0;
  for (long i = 0; i < runs; i++) {
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    int error = posix_spawnp(&pid, argv[2], &actions, nullptr, argv + 2, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      fprintf(stderr, "measure: cannot run %s: %s\n", argv[2], strerror(error));
      return 1;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status)) {
      fprintf(stderr, "measure: the command ended abnormally\n");
      return 1;
    }
    // A run that failed did not do the work being timed.
    if (WEXITSTATUS(status) != expected) {
      fprintf(stderr, "measure: %s exited with status %d\n", argv[2], WEXITSTATUS(status));
      return 1;
    }
    times.push_back(static_cast<double>(end.tv_sec - start.tv_sec) +
                    static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9);
    maxRss = std::max(maxRss, usage.ru_maxrss);
  }
  std::sort(times.begin(), times.end());
  printf("%.4f %.4f %ld\n", times.front(), times[times.size() / 2], maxRss);
  return 0;
}
