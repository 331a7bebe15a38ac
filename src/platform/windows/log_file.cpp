#include "platform/windows/log_file.h"

#include <windows.h>

#include "platform/windows/unique_handle.h"

namespace tavren::platform::windows {

void append_whole_line(const std::filesystem::path& file, std::string_view line) {
  if (line.empty() || line.size() > MAXDWORD) return;
  // Append access only: every write goes to the end of the file, whoever else writes to it.
  UniqueHandle log(::CreateFileW(file.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!log) return;
  LARGE_INTEGER before{};
  ::GetFileSizeEx(log.get(), &before);
  DWORD written = 0;
  OVERLAPPED at_end{};
  at_end.Offset = 0xFFFFFFFF;
  at_end.OffsetHigh = 0xFFFFFFFF;
  const BOOL whole = ::WriteFile(log.get(), line.data(), static_cast<DWORD>(line.size()), &written, &at_end);
  if (whole && written == line.size()) return;
  if (written == 0) return;
  // A fragment would fuse with the next line: cut it off again unless the file grew beyond it.
  LARGE_INTEGER after{};
  if (!::GetFileSizeEx(log.get(), &after) || after.QuadPart != before.QuadPart + written) return;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = before.QuadPart;
  ::SetFileInformationByHandle(log.get(), FileEndOfFileInfo, &end, sizeof(end));
}

}  // namespace tavren::platform::windows
