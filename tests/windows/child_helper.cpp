// A Windows child process for the process and runner tests. Runs its arguments as a list of
// steps, in order:
//
//   sleep <ms>                  sleep
//   out <n> | err <n>           write n bytes to standard output | standard error
//   print <text>                write the text and a line feed to standard output
//   args <a>...                 print every following argument (as the C runtime split the
//                               UTF-16 command line) on a line of its own, then stop
//   env                         print the environment, one NAME=value per line
//   handle <value>              print "inherited" when the handle value is open in this process,
//                               else "not inherited"
//   stdin                       print "stdin=null" when standard input reads nothing (the null
//                               device), then "stdin-bytes=<n>"
//   console                     print "console-window=none" when this process has no console
//                               window, else "console-window=shown"
//   pidfile <path>              write this process's id to the file
//   grandchild <ms> <pidfile>   start this program again (in this process's job) to sleep ms
//                               milliseconds with the output streams inherited; its id goes to
//                               the file
//   daemon <ms> <pidfile>       start this program again to sleep ms milliseconds, as a daemon
//                               does: no standard handle of this process and no console; its id
//                               goes to the file
//   --version                   print "orvel-tavren 3.0.193" and a line feed, as a Core does
//   exit <code>                 end with the exit code
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void write_all(HANDLE handle, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD written = 0;
    if (!::WriteFile(handle, data, static_cast<DWORD>(size), &written, nullptr)) ::ExitProcess(90);
    data += written;
    size -= written;
  }
}

void write_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_all(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), line.size());
}

std::string utf8(const wchar_t* text) {
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
  if (length > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

void write_bytes(HANDLE handle, std::size_t count) {
  std::string block(65536, 'x');
  while (count > 0) {
    const std::size_t piece = count < block.size() ? count : block.size();
    write_all(handle, block.data(), piece);
    count -= piece;
  }
}

// Starts this program again to sleep; with `keep_output` it inherits the standard handles.
void start_grandchild(const wchar_t* milliseconds, const wchar_t* pid_file, bool keep_output = true) {
  wchar_t program[MAX_PATH];
  ::GetModuleFileNameW(nullptr, program, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(program) + L"\" sleep " + milliseconds;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  if (keep_output) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(program, line.data(), nullptr, nullptr, keep_output ? TRUE : FALSE,
                        keep_output ? CREATE_NO_WINDOW : DETACHED_PROCESS, nullptr, nullptr, &startup, &started)) {
    ::ExitProcess(91);
  }
  FILE* file = _wfopen(pid_file, L"w");
  if (file == nullptr) ::ExitProcess(92);
  std::fprintf(file, "%lu\n", started.dwProcessId);
  std::fclose(file);
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int index = 1; index < argc; ++index) {
    const std::wstring_view step(argv[index]);
    const auto next = [&]() -> const wchar_t* {
      if (index + 1 >= argc) ::ExitProcess(93);
      return argv[++index];
    };
    if (step == L"sleep") {
      ::Sleep(static_cast<DWORD>(std::wcstoul(next(), nullptr, 10)));
    } else if (step == L"out") {
      write_bytes(::GetStdHandle(STD_OUTPUT_HANDLE), std::wcstoull(next(), nullptr, 10));
    } else if (step == L"err") {
      write_bytes(::GetStdHandle(STD_ERROR_HANDLE), std::wcstoull(next(), nullptr, 10));
    } else if (step == L"print") {
      write_line(utf8(next()));
    } else if (step == L"args") {
      while (index + 1 < argc) write_line(utf8(argv[++index]));
    } else if (step == L"env") {
      wchar_t* block = ::GetEnvironmentStringsW();
      for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) write_line(utf8(entry));
      ::FreeEnvironmentStringsW(block);
    } else if (step == L"handle") {
      const auto value = static_cast<std::uintptr_t>(std::wcstoull(next(), nullptr, 10));
      DWORD flags = 0;
      write_line(::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? "inherited" : "not inherited");
    } else if (step == L"stdin") {
      const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
      std::size_t total = 0;
      char buffer[4096];
      DWORD count = 0;
      while (::ReadFile(input, buffer, sizeof buffer, &count, nullptr) && count > 0) total += count;
      if (total == 0) write_line("stdin=null");
      write_line("stdin-bytes=" + std::to_string(total));
    } else if (step == L"console") {
      write_line(::GetConsoleWindow() == nullptr ? "console-window=none" : "console-window=shown");
    } else if (step == L"pidfile") {
      FILE* file = _wfopen(next(), L"w");
      if (file == nullptr) return 94;
      std::fprintf(file, "%lu\n", ::GetCurrentProcessId());
      std::fclose(file);
    } else if (step == L"grandchild") {
      const wchar_t* milliseconds = next();
      start_grandchild(milliseconds, next());
    } else if (step == L"daemon") {
      const wchar_t* milliseconds = next();
      start_grandchild(milliseconds, next(), /*keep_output=*/false);
    } else if (step == L"--version") {
      write_line("orvel-tavren 3.0.193");
    } else if (step == L"exit") {
      return static_cast<int>(std::wcstol(next(), nullptr, 10));
    } else {
      return 95;
    }
  }
  return 0;
}
