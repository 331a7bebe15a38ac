#pragma once

// The live protection state: `desktop status --json` laid over the shared bootstrap, shared for
// one second among everyone who asks about the same bootstrap.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/application_handle.h"
#include "core/model.h"

namespace tavren {

// One shared reader for the process. At most one status command runs through it at a time: its
// lock is held across the Core run, so a caller that waits behind another gets that caller's fresh
// result instead of starting a second Core process.
class CoreStatusReader {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  CoreStatusReader() = default;
  // With a clock of the caller's (tests step it by hand).
  explicit CoreStatusReader(Now now) : now_(std::move(now)) {}
  CoreStatusReader(const CoreStatusReader&) = delete;
  CoreStatusReader& operator=(const CoreStatusReader&) = delete;

  // The base merged with a live status read, or the last known state marked as not checked when
  // the read fails. A base whose Core does not answer the status command comes back unchanged and
  // nothing is run. Reuses the last result while it is under one second old and was made for the
  // same base (Core version, observation time and dashboard session). Never fails.
  CoreBootstrap read(const CoreBootstrap& base);

  // A copy of the last result, when the reader holds one and is not busy right now (never waits).
  std::optional<CoreBootstrap> try_last_result() const;

 private:
  // What a result was made for.
  struct BaseKey {
    std::string core_version;
    std::optional<std::string> observed_at;
    std::optional<std::string> session_url;
    bool operator==(const BaseKey&) const = default;
  };

  mutable std::mutex mutex_;
  Now now_ = Clock::now;
  std::optional<BaseKey> key_;
  std::optional<CoreBootstrap> last_result_;
  std::optional<Clock::time_point> read_at_;
};

// The shared reader's read (see CoreStatusReader::read).
CoreBootstrap read_core_status(CoreStatusReader& reader, const CoreBootstrap& base);

// The application's shared reader; none before the application has registered it.
std::shared_ptr<CoreStatusReader> get_core_status_reader_state(ApplicationHandle& app);

}  // namespace tavren
