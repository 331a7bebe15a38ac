#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <mutex>
#include <thread>

#include "platform/windows/command_line.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"

namespace tavren::platform {

using windows::UniqueHandle;

// One output pipe of a child: the read end of a named pipe (anonymous pipes cannot be waited on),
// with one overlapped read in flight while the stream is open.
struct PipeStream {
  UniqueHandle pipe;
  UniqueHandle event;
  OVERLAPPED overlapped{};
  std::array<char, 16384> buffer{};
  bool open = false;
  bool pending = false;

  PipeStream() = default;
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;
  // The buffer and the OVERLAPPED belong to the system while a read is in flight: cancel it and
  // wait until the system has let go before they are freed.
  ~PipeStream() { close(); }

  void close() {
    if (pending) {
      DWORD ignored = 0;
      ::CancelIoEx(pipe.get(), &overlapped);
      ::GetOverlappedResult(pipe.get(), &overlapped, &ignored, TRUE);
      pending = false;
    }
    pipe.reset();
    open = false;
  }
};

struct ChildProcess::WindowsState {
  UniqueHandle process;
  // The child's group: the child and everything it starts (they stay in the job unless they are
  // started with a job of their own).
  UniqueHandle job;
  bool ends_with_this_process = false;
  PipeStream output;
  PipeStream error;
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD pipe_buffer_bytes = 65536;
constexpr const wchar_t* pipe_name_prefix = L"\\\\.\\pipe\\orvel-tavren-child-";
constexpr const wchar_t* null_device = L"NUL";

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

DWORD wait_milliseconds(std::chrono::nanoseconds wait) {
  if (wait <= std::chrono::nanoseconds::zero()) return 0;
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<DWORD>(std::min<long long>(milliseconds, INFINITE - 1));
}

std::unexpected<SpawnError> spawn_failure(SpawnStage stage, std::error_code error) {
  return std::unexpected(SpawnError{stage, error});
}

// --- the child groups ended with this process ------------------------------------------------

struct EndedGroups {
  std::mutex mutex;
  std::vector<HANDLE> jobs;  // not owned: each is removed before its owner closes it
  bool ending = false;
};

EndedGroups& ended_groups() {
  static EndedGroups groups;
  return groups;
}

// False once the groups are being ended: the child must not start.
bool list_job(HANDLE job) {
  auto& groups = ended_groups();
  std::scoped_lock lock(groups.mutex);
  if (groups.ending) return false;
  groups.jobs.push_back(job);
  return true;
}

void unlist_job(HANDLE job) {
  auto& groups = ended_groups();
  std::scoped_lock lock(groups.mutex);
  std::erase(groups.jobs, job);
}

BOOL WINAPI end_groups_on_console_event(DWORD) {
  end_child_groups_of_this_process();
  return FALSE;  // the next handler, or the default one that ends the process
}

// --- starting ----------------------------------------------------------------------------------

struct PipeEnds {
  UniqueHandle read_end;   // this process's, overlapped
  UniqueHandle write_end;  // the child's, inheritable
};

std::expected<PipeEnds, std::error_code> make_pipe() {
  static std::atomic<unsigned long> pipe_number{0};
  const std::wstring name = pipe_name_prefix + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(pipe_number.fetch_add(1));
  // The first instance only, so that nobody can have made this name before; the child's end is
  // opened at once, before anybody else can connect.
  UniqueHandle read_end(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                           1, 0, pipe_buffer_bytes, 0, nullptr));
  if (!read_end) return std::unexpected(last_error());
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle write_end(
      ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write_end) return std::unexpected(last_error());
  return PipeEnds{std::move(read_end), std::move(write_end)};
}

std::expected<UniqueHandle, std::error_code> open_null_device() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle device(::CreateFileW(null_device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!device) return std::unexpected(last_error());
  return device;
}

// A job whose processes all end when its last handle closes, unless `kill_on_close` is false.
std::expected<UniqueHandle, std::error_code> make_job(bool kill_on_close) {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return std::unexpected(last_error());
  if (kill_on_close) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
      return std::unexpected(last_error());
    }
  }
  return job;
}

// The UTF-16 environment block: "NAME=value" entries each ended by a NUL, then one more NUL.
std::optional<std::wstring> environment_block(const std::vector<std::string>& environment) {
  std::wstring block;
  for (const auto& entry : environment) {
    auto wide = windows::to_wide(entry);
    if (!wide || wide->empty() || wide->find(L'\0') != std::wstring::npos) return std::nullopt;
    block += *wide;
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

std::optional<std::wstring> command_line(const SpawnRequest& request) {
  std::vector<std::wstring> arguments;
  arguments.reserve(request.arguments.size());
  for (const auto& argument : request.arguments) {
    auto wide = windows::to_wide(argument);
    if (!wide || wide->find(L'\0') != std::wstring::npos) return std::nullopt;
    arguments.push_back(std::move(*wide));
  }
  return windows::build_command_line(request.program.native(), arguments);
}

// The attribute list that hands the child exactly the given handles and no other inheritable one.
class InheritedHandleList {
 public:
  explicit InheritedHandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      error_ = last_error();
      list_ = nullptr;
      return;
    }
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      error_ = last_error();
    }
  }
  ~InheritedHandleList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  InheritedHandleList(const InheritedHandleList&) = delete;
  InheritedHandleList& operator=(const InheritedHandleList&) = delete;

  std::error_code error() const { return error_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  std::error_code error_;
};

// Starts the next read of an open stream unless one is in flight. False on a read error.
std::error_code start_read(PipeStream& stream, std::size_t wanted) {
  if (!stream.open || stream.pending) return {};
  ::ResetEvent(stream.event.get());
  stream.overlapped = OVERLAPPED{};
  stream.overlapped.hEvent = stream.event.get();
  const auto size = static_cast<DWORD>(std::clamp<std::size_t>(wanted, 1, stream.buffer.size()));
  // Also when it completes at once, the result is taken through the event like any other.
  if (::ReadFile(stream.pipe.get(), stream.buffer.data(), size, nullptr, &stream.overlapped)) {
    stream.pending = true;
    return {};
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_IO_PENDING) {
    stream.pending = true;
    return {};
  }
  if (error == ERROR_BROKEN_PIPE) {
    stream.close();
    return {};
  }
  return {static_cast<int>(error), std::system_category()};
}

// Hands over what a finished read brought, without waiting. The stream closes at its end.
std::error_code finish_read(PipeStream& stream, ChildStream which, const ChildProcess::OutputSink& sink) {
  if (!stream.pending) return {};
  DWORD count = 0;
  if (::GetOverlappedResult(stream.pipe.get(), &stream.overlapped, &count, FALSE)) {
    stream.pending = false;
    if (count > 0) sink(which, std::span<const char>(stream.buffer.data(), count));
    return {};
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_IO_INCOMPLETE) return {};
  stream.pending = false;
  if (error == ERROR_BROKEN_PIPE) {
    stream.close();
    return {};
  }
  return {static_cast<int>(error), std::system_category()};
}

}  // namespace

// Handles reach a started program only when it is started to inherit them, which no restart
// asks for: nothing to mark.
std::error_code close_descriptors_on_exec() { return {}; }

void end_child_groups_of_this_process() {
  auto& groups = ended_groups();
  std::scoped_lock lock(groups.mutex);
  groups.ending = true;
  for (HANDLE job : groups.jobs) ::TerminateJobObject(job, 1);
}

std::error_code end_child_groups_on_termination_signals() {
  static std::once_flag installed;
  std::error_code result;
  std::call_once(installed, [&result] {
    if (!::SetConsoleCtrlHandler(end_groups_on_console_event, TRUE)) result = last_error();
  });
  return result;
}

ChildProcess::ChildProcess(int id, NativeHandle exit_handle, NativeHandle output, NativeHandle error)
    : id_(id), exit_handle_(exit_handle), output_(output), error_(error) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : id_(std::exchange(other.id_, -1)),
      exit_handle_(std::exchange(other.exit_handle_, nullptr)),
      output_(std::exchange(other.output_, nullptr)),
      error_(std::exchange(other.error_, nullptr)),
      exit_code_(other.exit_code_),
      reaped_(std::exchange(other.reaped_, true)),
      ended_group_slot_(std::exchange(other.ended_group_slot_, -1)),
      windows_(std::move(other.windows_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess previous(std::move(*this));  // ends the child held so far
    id_ = std::exchange(other.id_, -1);
    exit_handle_ = std::exchange(other.exit_handle_, nullptr);
    output_ = std::exchange(other.output_, nullptr);
    error_ = std::exchange(other.error_, nullptr);
    exit_code_ = other.exit_code_;
    reaped_ = std::exchange(other.reaped_, true);
    ended_group_slot_ = std::exchange(other.ended_group_slot_, -1);
    windows_ = std::move(other.windows_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!windows_) return;
  auto exited = poll_exit();
  if (!exited || !*exited) {
    terminate_group();
  } else if (windows_->job && windows_->ends_with_this_process) {
    // The child has ended by itself: what it left running (a daemon it started) goes on, as it
    // would have without this process, so the job no longer ends it when its handle closes.
    unlist_job(windows_->job.get());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    ::SetInformationJobObject(windows_->job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  }
  reap();
}

std::expected<std::optional<int>, std::error_code> ChildProcess::poll_exit() {
  if (exit_code_) return exit_code_;
  if (!windows_ || !windows_->process) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  const DWORD state = ::WaitForSingleObject(windows_->process.get(), 0);
  if (state == WAIT_TIMEOUT) return std::optional<int>();
  if (state != WAIT_OBJECT_0) return std::unexpected(last_error());
  DWORD code = 0;
  if (!::GetExitCodeProcess(windows_->process.get(), &code)) return std::unexpected(last_error());
  exit_code_ = static_cast<int>(code);
  return exit_code_;
}

std::expected<std::optional<int>, std::error_code> ChildProcess::wait_for_exit(std::chrono::nanoseconds wait) {
  auto exited = poll_exit();
  if (!exited || *exited || wait <= std::chrono::nanoseconds::zero()) return exited;
  const DWORD state = ::WaitForSingleObject(windows_->process.get(), wait_milliseconds(wait));
  if (state == WAIT_FAILED) return std::unexpected(last_error());
  return poll_exit();
}

std::expected<ChildOutputState, std::error_code> ChildProcess::read_output(std::span<char> buffer,
                                                                           const OutputSink& sink,
                                                                           std::chrono::nanoseconds wait) {
  if (!windows_) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  PipeStream* streams[2] = {&windows_->output, &windows_->error};
  for (PipeStream* stream : streams) {
    if (auto error = start_read(*stream, buffer.size())) return std::unexpected(error);
  }
  // Whatever comes first: bytes or the end on a stream, or the child's end.
  HANDLE waited[3];
  DWORD count = 0;
  for (PipeStream* stream : streams) {
    if (stream->pending) waited[count++] = stream->event.get();
  }
  if (!exit_code_ && windows_->process) waited[count++] = windows_->process.get();
  if (count == 0) {
    if (wait > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(wait);
  } else if (::WaitForMultipleObjects(count, waited, FALSE, wait_milliseconds(wait)) == WAIT_FAILED) {
    return std::unexpected(last_error());
  }
  if (auto error = finish_read(windows_->output, ChildStream::output, sink)) return std::unexpected(error);
  if (auto error = finish_read(windows_->error, ChildStream::error, sink)) return std::unexpected(error);
  if (auto exited = poll_exit(); !exited) return std::unexpected(exited.error());
  return ChildOutputState{windows_->output.open, windows_->error.open};
}

void ChildProcess::terminate_group() {
  if (!windows_ || !windows_->process) return;
  // Everything in the job at once; the child alone if it is in none.
  if (!windows_->job || !::TerminateJobObject(windows_->job.get(), 1)) {
    ::TerminateProcess(windows_->process.get(), 1);
  }
  reap();
}

void ChildProcess::reap() {
  if (!windows_ || reaped_) return;
  if (windows_->process) {
    ::WaitForSingleObject(windows_->process.get(), INFINITE);
    if (!exit_code_) {
      DWORD code = 0;
      if (::GetExitCodeProcess(windows_->process.get(), &code)) exit_code_ = static_cast<int>(code);
    }
  }
  if (windows_->job && windows_->ends_with_this_process) unlist_job(windows_->job.get());
  reaped_ = true;
}

std::expected<ChildProcess, SpawnError> spawn_process(const SpawnRequest& request) {
  auto state = std::make_unique<ChildProcess::WindowsState>();
  std::optional<PipeEnds> output, error;
  if (request.capture_output) {
    auto output_pipe = make_pipe();
    if (!output_pipe) return spawn_failure(SpawnStage::output_pipe, output_pipe.error());
    output = std::move(*output_pipe);
    auto error_pipe = make_pipe();
    if (!error_pipe) return spawn_failure(SpawnStage::error_pipe, error_pipe.error());
    error = std::move(*error_pipe);
  }
  auto null = open_null_device();
  if (!null) return spawn_failure(SpawnStage::start, null.error());
  auto job = make_job(request.end_with_this_process);
  if (!job) return spawn_failure(SpawnStage::start, job.error());

  const auto line = command_line(request);
  const auto environment = environment_block(request.environment);
  if (!line || !environment) return spawn_failure(SpawnStage::start, std::make_error_code(std::errc::invalid_argument));
  std::wstring mutable_line = *line;  // CreateProcessW may write into it

  std::vector<HANDLE> inherited = {null->get()};
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null->get();
  if (request.capture_output) {
    startup.StartupInfo.hStdOutput = output->write_end.get();
    startup.StartupInfo.hStdError = error->write_end.get();
    inherited.push_back(output->write_end.get());
    inherited.push_back(error->write_end.get());
  } else {
    startup.StartupInfo.hStdOutput = null->get();
    startup.StartupInfo.hStdError = null->get();
  }
  InheritedHandleList handle_list(std::move(inherited));
  if (handle_list.error()) return spawn_failure(SpawnStage::start, handle_list.error());
  startup.lpAttributeList = handle_list.get();

  if (request.end_with_this_process && !list_job(job->get())) {
    return spawn_failure(SpawnStage::start, std::make_error_code(std::errc::operation_canceled));
  }
  state->job = std::move(*job);
  state->ends_with_this_process = request.end_with_this_process;

  // Started suspended, so that it is in its job before it can start anything.
  constexpr DWORD creation_flags =
      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(request.program.c_str(), mutable_line.data(), nullptr, nullptr, TRUE, creation_flags,
                        const_cast<wchar_t*>(environment->c_str()), nullptr, &startup.StartupInfo, &started)) {
    const auto failure = last_error();
    if (state->ends_with_this_process) unlist_job(state->job.get());
    return spawn_failure(SpawnStage::start, failure);
  }
  UniqueHandle thread(started.hThread);
  state->process.reset(started.hProcess);
  if (!::AssignProcessToJobObject(state->job.get(), started.hProcess)) {
    const auto failure = last_error();
    ::TerminateProcess(started.hProcess, 1);
    ::WaitForSingleObject(started.hProcess, INFINITE);
    if (state->ends_with_this_process) unlist_job(state->job.get());
    return spawn_failure(SpawnStage::start, failure);
  }
  ::ResumeThread(thread.get());

  if (request.capture_output) {
    state->output.pipe = std::move(output->read_end);
    state->error.pipe = std::move(error->read_end);
    for (PipeStream* stream : {&state->output, &state->error}) {
      stream->event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!stream->event) {
        const auto failure = last_error();
        ::TerminateJobObject(state->job.get(), 1);
        ::WaitForSingleObject(started.hProcess, INFINITE);
        if (state->ends_with_this_process) unlist_job(state->job.get());
        return spawn_failure(SpawnStage::start, failure);
      }
      stream->open = true;
    }
  }
  // This process's copies of the child's ends close here, so a stream ends with its last writer.
  ChildProcess child(static_cast<int>(started.dwProcessId), state->process.get(), state->output.pipe.get(),
                     state->error.pipe.get());
  child.windows_ = std::move(state);
  return child;
}

}  // namespace tavren::platform
