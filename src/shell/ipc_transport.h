#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc_call.h"
#include "startup/ipc_protocol.h"

class QWebEngineUrlRequestJob;
class QTimer;

namespace tavren {

class ApplicationHandle;
class IpcTransport;

// What the transport shares with threads that emit events: the event channel, and the transport
// while it exists (read and cleared on the main thread only).
struct IpcShared {
  EventChannel channel;
  IpcTransport* transport = nullptr;
};

// Answers the page's invoke and events requests (docs/ipc-transport.md). Main thread only, except
// `emit_event` and the responders it hands out.
class IpcTransport : public QObject {
 public:
  IpcTransport(std::shared_ptr<IpcShared> shared, QObject* parent = nullptr);
  ~IpcTransport() override;

  void set_app(ApplicationHandle* app) { app_ = app; }
  // The one handler of every accepted invoke; without one every command is not found.
  void set_command_handler(IpcCommandHandler handler);

  // Any thread: stores the event and wakes the waiting events request.
  static bool emit_event(const std::shared_ptr<IpcShared>& shared, std::string_view event,
                         const nlohmann::json& payload);

  // The arguments' header is wiped once decoded (it may carry an approval password).
  void handle_invoke(QWebEngineUrlRequestJob* job, std::string command, std::optional<std::string> args_header);
  void handle_events(QWebEngineUrlRequestJob* job, std::optional<std::uint64_t> after);
  // Answers every waiting events request now (the page is leaving).
  void release_waiters();

  std::size_t waiting_requests() const { return waiters_.size(); }

 private:
  struct Waiter {
    QPointer<QWebEngineUrlRequestJob> job;
    std::uint64_t after;
    QPointer<QTimer> timer;
  };

  void wake_waiters();
  void answer_waiter(Waiter& waiter);

  std::shared_ptr<IpcShared> shared_;
  ApplicationHandle* app_ = nullptr;
  IpcCommandHandler handler_;
  std::vector<Waiter> waiters_;
};

// Replies to a request with a JSON body.
void reply_json(QWebEngineUrlRequestJob* job, const std::string& body);

}  // namespace tavren
