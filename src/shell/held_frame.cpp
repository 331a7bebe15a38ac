#include "shell/held_frame.h"

#include <QEvent>
#include <QPointer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <QWidget>

#include "shell/app_scheme.h"

namespace tavren {
namespace {

// Runs in a world of its own, which the page's scripts cannot see: the first call in a document
// asks for two animation frames (the second runs once the first frame has been drawn); every call
// answers the document's address and whether that has happened.
constexpr const char* drawn_probe_script =
    "(() => { const w = window;"
    " if (w.tavrenHeldFrame === undefined) { w.tavrenHeldFrame = false;"
    " requestAnimationFrame(() => requestAnimationFrame(() => { w.tavrenHeldFrame = true; })); }"
    " return [location.href, w.tavrenHeldFrame]; })()";
constexpr int poll_interval_ms = 40;
// Once the new document has drawn, the picture stays a little longer: the engine's frame still
// has to reach the window.
constexpr int settle_ms = 120;
// A document that never draws (or a navigation that never shows one) lets the view show again.
constexpr int hold_limit_ms = 10000;

}  // namespace

HeldFrame::HeldFrame(QWebEngineView* view) : QLabel(view->parentWidget()), view_(view) {
  setScaledContents(true);
  hide();
  poll_.setInterval(poll_interval_ms);
  connect(&poll_, &QTimer::timeout, this, [this] { poll_target(); });
  limit_.setSingleShot(true);
  limit_.setInterval(hold_limit_ms);
  connect(&limit_, &QTimer::timeout, this, [this] { release(); });
  settle_.setSingleShot(true);
  settle_.setInterval(settle_ms);
  connect(&settle_, &QTimer::timeout, this, [this] { release(); });
  view_->installEventFilter(this);
}

bool HeldFrame::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) follow_view();
  return QLabel::eventFilter(watched, event);
}

void HeldFrame::hold_until_drawn(const QUrl& target) {
  target_ = target;
  drawn_ = false;
  settle_.stop();
  if (!isVisible()) {
    if (!view_->isVisible() || view_->window()->isMinimized()) return;
    setPixmap(view_->grab());
    follow_view();
    show();
    raise();
  }
  poll_.start();
  limit_.start();
}

void HeldFrame::navigation_ended() {
  if (!isVisible() || drawn_) return;
  if (!same_origin(view_->page()->url(), target_)) release();
}

void HeldFrame::follow_view() { setGeometry(view_->geometry()); }

void HeldFrame::poll_target() {
  if (!isVisible() || drawn_) return;
  QWebEnginePage* page = view_->page();
  if (page == nullptr) {
    release();
    return;
  }
  const QUrl target = target_;
  page->runJavaScript(QString::fromLatin1(drawn_probe_script), QWebEngineScript::ApplicationWorld,
                      [self = QPointer<HeldFrame>(this), this, target](const QVariant& answer) {
                        if (self.isNull()) return;
                        const QVariantList reply = answer.toList();
                        if (drawn_ || target != target_ || reply.size() != 2) return;
                        if (!same_origin(QUrl(reply[0].toString()), target) || !reply[1].toBool()) return;
                        drawn_ = true;
                        poll_.stop();
                        settle_.start();
                      });
}

void HeldFrame::release() {
  poll_.stop();
  limit_.stop();
  settle_.stop();
  drawn_ = false;
  target_.clear();
  hide();
  clear();
}

}  // namespace tavren
