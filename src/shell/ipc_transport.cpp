/*
 * Answers the page's requests with JSON written to their jobs. An invoke goes to the command
 * handler together with a responder that brings the reply back to the main thread. An events
 * request is answered at once when its cursor is missing, behind or ahead of the channel's;
 * otherwise it is parked until an event, its timer or a release answers it. Emitting threads reach
 * parked requests only through the shared state and a task queued on the main thread.
 */
#include "shell/ipc_transport.h"

#include <QBuffer>
#include <QTimer>
#include <QWebEngineUrlRequestJob>

#include "shell/main_thread.h"

namespace tavren {
namespace {

constexpr const char* json_type = "application/json";

}  // namespace

void reply_json(QWebEngineUrlRequestJob* job, const std::string& body) {
  auto* buffer = new QBuffer(job);  // owned by the job
  buffer->setData(QByteArray::fromStdString(body));
  job->reply(json_type, buffer);
}

IpcTransport::IpcTransport(std::shared_ptr<IpcShared> shared, QObject* parent)
    : QObject(parent), shared_(std::move(shared)) {
  shared_->transport = this;
}

// The shared state can outlive the transport, so the pointer is cleared here: a wake-up still
// queued then finds null and does nothing.
IpcTransport::~IpcTransport() {
  shared_->transport = nullptr;
  for (auto& waiter : waiters_) {
    if (waiter.job) waiter.job->fail(QWebEngineUrlRequestJob::RequestAborted);
  }
}

void IpcTransport::set_command_handler(IpcCommandHandler handler) { handler_ = std::move(handler); }

bool IpcTransport::emit_event(const std::shared_ptr<IpcShared>& shared, std::string_view event,
                              const nlohmann::json& payload) {
  // The event is stored before the wake-up is queued, so a woken request finds it. False can also
  // mean that the event was stored but the wake-up could not be queued.
  if (!shared->channel.emit(event, payload)) return false;
  std::weak_ptr<IpcShared> weak = shared;
  return post_to_main_thread([weak] {
    if (auto alive = weak.lock(); alive && alive->transport != nullptr) alive->transport->wake_waiters();
  });
}

void IpcTransport::handle_invoke(QWebEngineUrlRequestJob* job, std::string command,
                                 std::optional<std::string> args_header) {
  // Becomes null when the job is destroyed, so a late reply is dropped.
  QPointer<QWebEngineUrlRequestJob> target(job);
  IpcResponder responder([target](std::optional<IpcReply> reply) {
    auto deliver = [target, reply = std::move(reply)] {
      if (!target) return;
      if (reply) {
        reply_json(target, encode_invoke_reply(*reply));
      } else {
        target->fail(QWebEngineUrlRequestJob::RequestFailed);
      }
    };
    if (on_main_thread()) {
      deliver();
    } else {
      post_to_main_thread(std::move(deliver));
    }
  });

  auto args = take_invoke_args(args_header);  // the header's text and its decoded bytes are wiped
  if (!args) {
    responder.reject("Command " + command + " received invalid arguments: " + args.error());
    return;
  }
  IpcCall call{command, std::move(*args), app_, responder};
  // Without a handler this is false, and the command is rejected as not found.
  bool taken = handler_ && handler_(call);
  if (!taken) responder.reject(command_not_found_text(command));
}

void IpcTransport::handle_events(QWebEngineUrlRequestJob* job, std::optional<std::uint64_t> after) {
  std::uint64_t cursor = shared_->channel.cursor();
  if (!after || *after > cursor) {
    // The first call, or a cursor this process never gave: the current cursor and no events.
    reply_json(job, shared_->channel.encode_events_after(cursor));
    return;
  }
  // With the channel at 7, a request after 5 is answered now, one after 7 waits, and one after 9
  // was answered above.
  if (*after < cursor) {
    reply_json(job, shared_->channel.encode_events_after(*after));
    return;
  }
  // An event emitted from now on wakes this request: the wake-up is queued behind this call.
  Waiter waiter{job, *after, new QTimer(this)};
  waiter.timer->setSingleShot(true);
  QPointer<QWebEngineUrlRequestJob> target(job);
  // Searches by job because erasing other waiters shifts positions in the vector.
  connect(waiter.timer, &QTimer::timeout, this, [this, target] {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->job == target) {
        answer_waiter(*it);
        waiters_.erase(it);
        return;
      }
    }
  });
  waiter.timer->start(ipc_events_wait_ms);
  waiters_.push_back(std::move(waiter));
}

void IpcTransport::answer_waiter(Waiter& waiter) {
  // Deleted later because this may run inside the timer's own timeout signal.
  if (waiter.timer) waiter.timer->deleteLater();
  if (!waiter.job) return;
  std::uint64_t cursor = shared_->channel.cursor();
  reply_json(waiter.job, shared_->channel.encode_events_after(std::min(waiter.after, cursor)));
}

void IpcTransport::wake_waiters() {
  std::uint64_t cursor = shared_->channel.cursor();
  // At cursor 8, a waiter after 7 is answered and removed, while one after 8 stays.
  std::erase_if(waiters_, [&](Waiter& waiter) {
    if (!waiter.job) {
      if (waiter.timer) waiter.timer->deleteLater();
      return true;
    }
    if (cursor <= waiter.after) return false;
    answer_waiter(waiter);
    return true;
  });
}

void IpcTransport::release_waiters() {
  for (auto& waiter : waiters_) answer_waiter(waiter);
  waiters_.clear();
}

}  // namespace tavren
