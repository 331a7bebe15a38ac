#pragma once

// The program run under strace, which records the argument vector and environment of every
// program that it and its descendants start (each execve), at the moment of the start: what a
// child does to its own environment later (the web engine's helpers overwrite theirs when they
// retitle themselves) does not change the record.
#include <signal.h>
#include <sys/types.h>

#include <QString>
#include <QStringList>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tavren::testing {

class ExecTrace {
 public:
  explicit ExecTrace(std::filesystem::path file) : file_(std::move(file)) {}

  // strace and its options, to start in place of the program; the program follows them. Without
  // the session bus, the program starts with no DBUS_SESSION_BUS_ADDRESS (through env), so that
  // the D-Bus library starts a bus of its own with dbus-launch.
  static QString tracer() { return QStringLiteral("/usr/bin/strace"); }
  enum class SessionBus { kept, removed };
  QStringList arguments(const QString& program, SessionBus bus = SessionBus::kept) const {
    QStringList arguments{"-f", "--seccomp-bpf", "-v", "-s", "1000000", "-e", "trace=execve", "-o",
                          QString::fromStdString(file_.string()), "--"};
    if (bus == SessionBus::removed) arguments << "/usr/bin/env" << "-u" << "DBUS_SESSION_BUS_ADDRESS";
    arguments << program;
    return arguments;
  }

  // Ends the traced program (SIGTERM, as a user's session does; strace itself holds such signals)
  // and waits for it to go, then ends strace, which has written every start it saw by then.
  static void end(pid_t tracer) {
    pid_t program = 0;
    std::ifstream(std::filesystem::path("/proc") / std::to_string(tracer) / "task" / std::to_string(tracer) /
                  "children") >>
        program;
    if (program > 0) {
      ::kill(program, SIGTERM);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (::kill(program, 0) == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    ::kill(tracer, SIGKILL);
  }

  // One start: the program's path as given and the whole line strace wrote for it (its
  // arguments and environment, C-escaped).
  struct Start {
    std::string program;
    std::string line;
  };
  std::vector<Start> starts() const {
    std::vector<Start> found;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) {
      const auto call = line.find(" execve(\"");
      if (call == std::string::npos) continue;
      const auto path_begin = call + 9;
      const auto path_end = line.find('"', path_begin);
      if (path_end == std::string::npos) continue;
      found.push_back({line.substr(path_begin, path_end - path_begin), line});
    }
    return found;
  }

 private:
  std::filesystem::path file_;
};

}  // namespace tavren::testing
