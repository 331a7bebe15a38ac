/* Usage: peak_memory <stdin-file or -> <runs> <program> [arguments...]
 * Runs the program that many times, its standard input from the file (or /dev/null for "-") and
 * its output streams on /dev/null, and prints the largest peak resident set in KiB. A small C
 * parent, since a child's peak counts what it had before exec. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s <stdin-file|-> <runs> <program> [arguments...]\n", argv[0]);
    return 2;
  }
  const char* input = strcmp(argv[1], "-") == 0 ? "/dev/null" : argv[1];
  const int runs = atoi(argv[2]);
  long peak = 0;
  for (int run = 0; run < runs; ++run) {
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
      const int in = open(input, O_RDONLY);
      const int null = open("/dev/null", O_WRONLY);
      if (in < 0 || null < 0) _exit(127);
      dup2(in, 0);
      dup2(null, 1);
      dup2(null, 2);
      execv(argv[3], argv + 3);
      _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) < 0) return 1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
      fprintf(stderr, "could not run %s\n", argv[3]);
      return 1;
    }
    if (usage.ru_maxrss > peak) peak = usage.ru_maxrss;
  }
  printf("%ld\n", peak);
  return 0;
}
