/*
 * Carries work to the application object's thread through Qt's queued calls, either returning at
 * once or blocking until the work has run. Both ways first check one process-wide flag, which is
 * never reset once set.
 */
#include "shell/main_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <atomic>

namespace tavren {
namespace {

std::atomic<bool> dispatch_closed{false};

}  // namespace

void close_main_thread_dispatch() { dispatch_closed.store(true, std::memory_order_release); }

bool on_main_thread() {
  QCoreApplication* application = QCoreApplication::instance();
  return application != nullptr && QThread::currentThread() == application->thread();
}

bool post_to_main_thread(std::function<void()> task) {
  if (dispatch_closed.load(std::memory_order_acquire)) return false;
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) return false;
  return QMetaObject::invokeMethod(application, std::move(task), Qt::QueuedConnection);
}

bool run_on_main_thread_and_wait(std::function<void()> task) {
  if (dispatch_closed.load(std::memory_order_acquire)) return false;
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) return false;
  // A blocking queued call to the caller's own thread would deadlock, so the task runs directly.
  if (QThread::currentThread() == application->thread()) {
    task();
    return true;
  }
  // A blocking queued call returns when the task has run, or when the loop discards it.
  std::atomic<bool> ran{false};
  // Capturing by reference works because the caller's stack frame stays blocked here until the
  // call is finished or discarded.
  bool queued = QMetaObject::invokeMethod(
      application, [&] {
        task();
        ran = true;
      },
      Qt::BlockingQueuedConnection);
  return queued && ran;
}

}  // namespace tavren
