// Runs a command RUNS times as a whole process and prints the minimum and median
// wall time in seconds and the peak resident set size in KiB:
//   measure RUNS command [args...]   ->   "min median maxrss"
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <vector>

extern char **environ;

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  int runs = atoi(argv[1]);
  std::vector<double> times;
  long maxRss = 0;
  for (int i = 0; i < runs; i++) {
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid;
    if (posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) return 1;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status)) {
      fprintf(stderr, "measure: the command ended abnormally\n");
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
