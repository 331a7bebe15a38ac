// A child process for the process and runner tests. Runs its arguments as a list of steps, in order:
//
//   sleep <ms>                       sleep
//   out <n> | err <n>                write n bytes to standard output | standard error
//   print <text> | eprint <text>     write the text and a line feed to standard output | error
//   args <a>...                      print every following argument on a line of its own, then stop
//   env                              print the environment, one NAME=value per line
//   fds                              print the numbers of the open descriptors, one per line
//   stdin                            print "stdin=null" when standard input is the null device,
//                                    then "stdin-bytes=<n>" after reading it to its end
//   sigpipe                          print "sigpipe=default" or "sigpipe=ignored"
//   pidfile <path>                   write this process's id to the file
//   grandchild <ms> <pidfile>        start a process that keeps the output streams open for ms
//                                    milliseconds; its id goes to the file
//   escaped-grandchild <ms> <pidfile> the same, in a session (and process group) of its own
//   daemon <ms> <pidfile>            start a process that closes its output streams and lives for
//                                    ms milliseconds, in this process group
//   late-out <n> <ms> <pidfile>      start a process that, once this process has ended (its parent
//                                    sees a zombie), writes n bytes to standard output and then
//                                    keeps the output streams open for ms milliseconds
//   signal <n>                       end by signal n
//   exit <code>                      end with the exit code
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace {

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t count = write(fd, data, size);
    if (count < 0) {
      if (errno == EINTR) continue;
      _exit(90);
    }
    data += count;
    size -= static_cast<std::size_t>(count);
  }
}

void write_line(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  write_all(fd, line.data(), line.size());
}

void write_bytes(int fd, std::size_t count, char fill) {
  std::string block(65536, fill);
  while (count > 0) {
    std::size_t piece = count < block.size() ? count : block.size();
    write_all(fd, block.data(), piece);
    count -= piece;
  }
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void write_pid_file(const char* path, pid_t pid) {
  std::ofstream file(path, std::ios::trunc);
  file << pid << '\n';
}

void print_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) _exit(91);
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) == own) continue;
    write_line(STDOUT_FILENO, entry->d_name);
  }
  closedir(dir);
}

void report_stdin() {
  struct stat input {}, null_device {};
  if (fstat(STDIN_FILENO, &input) == 0 && stat("/dev/null", &null_device) == 0 && S_ISCHR(input.st_mode) &&
      input.st_rdev == null_device.st_rdev) {
    write_line(STDOUT_FILENO, "stdin=null");
  }
  std::size_t total = 0;
  char buffer[4096];
  ssize_t count;
  while ((count = read(STDIN_FILENO, buffer, sizeof buffer)) > 0) total += static_cast<std::size_t>(count);
  write_line(STDOUT_FILENO, "stdin-bytes=" + std::to_string(total));
}

enum class Offspring { grandchild, escaped, daemon };

void start_offspring(Offspring kind, long ms, const char* pid_file) {
  pid_t pid = fork();
  if (pid < 0) _exit(92);
  if (pid == 0) {
    if (kind == Offspring::escaped) setsid();
    if (kind == Offspring::daemon) {
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
      close(null_fd);
    }
    sleep_ms(ms);
    _exit(0);
  }
  write_pid_file(pid_file, pid);
}

// Whether the process has ended: a zombie that its parent has not yet reaped, or gone.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto end_of_name = line.rfind(')');
  return end_of_name == std::string::npos || line.compare(end_of_name, 3, ") Z") == 0;
}

void start_late_writer(std::size_t bytes, long ms, const char* pid_file) {
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) _exit(92);
  if (pid == 0) {
    for (int waited = 0; !has_ended(parent) && waited < 30000; ++waited) sleep_ms(1);
    write_bytes(STDOUT_FILENO, bytes, 'o');
    sleep_ms(ms);
    _exit(0);
  }
  write_pid_file(pid_file, pid);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view step = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) _exit(93);
      return argv[++i];
    };
    if (step == "sleep") {
      sleep_ms(std::atol(next()));
    } else if (step == "out" || step == "err") {
      write_bytes(step == "out" ? STDOUT_FILENO : STDERR_FILENO, std::strtoull(next(), nullptr, 10),
                  step == "out" ? 'o' : 'e');
    } else if (step == "print") {
      write_line(STDOUT_FILENO, next());
    } else if (step == "eprint") {
      write_line(STDERR_FILENO, next());
    } else if (step == "args") {
      while (i + 1 < argc) write_line(STDOUT_FILENO, argv[++i]);
    } else if (step == "env") {
      for (char** entry = environ; *entry != nullptr; ++entry) write_line(STDOUT_FILENO, *entry);
    } else if (step == "fds") {
      print_descriptors();
    } else if (step == "stdin") {
      report_stdin();
    } else if (step == "sigpipe") {
      struct sigaction current {};
      sigaction(SIGPIPE, nullptr, &current);
      write_line(STDOUT_FILENO, current.sa_handler == SIG_IGN ? "sigpipe=ignored" : "sigpipe=default");
    } else if (step == "pidfile") {
      write_pid_file(next(), getpid());
    } else if (step == "grandchild" || step == "escaped-grandchild" || step == "daemon") {
      Offspring kind = step == "grandchild" ? Offspring::grandchild
                       : step == "daemon"   ? Offspring::daemon
                                            : Offspring::escaped;
      long ms = std::atol(next());
      start_offspring(kind, ms, next());
    } else if (step == "late-out") {
      const auto bytes = std::strtoull(next(), nullptr, 10);
      const long ms = std::atol(next());
      start_late_writer(bytes, ms, next());
    } else if (step == "signal") {
      int number = std::atoi(next());
      signal(number, SIG_DFL);
      raise(number);
    } else if (step == "exit") {
      return std::atoi(next());
    } else {
      write_line(STDERR_FILENO, std::string("unknown step: ") + std::string(step));
      return 94;
    }
  }
  return 0;
}
