#include "shell/held_frame.h"

#include <QEvent>
#include <QImage>
#include <QPixmap>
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
// While the document being left is still shown, its picture is taken again this often (taking it
// costs the main thread a frame's drawing).
constexpr qint64 refresh_interval_ms = 250;
// Once the new document has drawn, the picture stays a little longer: the engine's frame still
// has to reach the window.
constexpr int settle_ms = 120;
// A new document that does not draw in this time lets the view show what it has.
constexpr int draw_limit_ms = 5000;
// A navigation that neither shows its document nor ends in this time lets the view show again.
constexpr int navigation_limit_ms = 60000;

// Whether a picture is one colour, judged from a grid of its pixels.
bool is_flat(const QImage& picture) {
  constexpr int grid = 12;
  if (picture.isNull()) return true;
  const QRgb first = picture.pixel(0, 0);
  for (int row = 0; row < grid; ++row) {
    for (int column = 0; column < grid; ++column) {
      const int x = (picture.width() - 1) * column / (grid - 1);
      const int y = (picture.height() - 1) * row / (grid - 1);
      if (picture.pixel(x, y) != first) return false;
    }
  }
  return true;
}

}  // namespace

HeldFrame::HeldFrame(QWebEngineView* view) : QLabel(view->parentWidget()), view_(view) {
  setScaledContents(true);
  // The pointer reaches the view beneath: the document being left stays usable while it is shown.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  hide();
  poll_.setInterval(poll_interval_ms);
  connect(&poll_, &QTimer::timeout, this, [this] { poll_target(); });
  for (QTimer* timer : {&limit_, &settle_}) {
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this] { release(); });
  }
  settle_.setInterval(settle_ms);
  view_->installEventFilter(this);
}

bool HeldFrame::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) follow_view();
  return QLabel::eventFilter(watched, event);
}

void HeldFrame::hold_until_drawn(const QUrl& target) {
  target_ = target;
  arrived_ = false;
  settle_.stop();
  if (!isVisible()) {
    if (!view_->isVisible() || view_->window()->isMinimized()) return;
    setPixmap(view_->grab());
    since_refresh_.start();
    follow_view();
    show();
    raise();
  }
  poll_.start();
  limit_.start(navigation_limit_ms);
}

void HeldFrame::navigation_ended() {
  if (!isVisible() || arrived_) return;
  if (!same_origin(view_->page()->url(), target_)) release();
}

void HeldFrame::follow_view() { setGeometry(view_->geometry()); }

void HeldFrame::poll_target() {
  if (!isVisible() || settle_.isActive()) return;
  QWebEnginePage* page = view_->page();
  if (page == nullptr) {
    release();
    return;
  }
  const QUrl target = target_;
  page->runJavaScript(QString::fromLatin1(drawn_probe_script), QWebEngineScript::ApplicationWorld,
                      [self = QPointer<HeldFrame>(this), target](const QVariant& answer) {
                        if (!self.isNull()) self->on_probe_answer(target, answer.toList());
                      });
}

void HeldFrame::on_probe_answer(const QUrl& target, const QVariantList& reply) {
  if (!isVisible() || settle_.isActive() || target != target_ || reply.size() != 2) return;
  if (!same_origin(QUrl(reply[0].toString()), target)) {
    // The document being left is still shown: the picture follows it.
    if (!arrived_ && since_refresh_.hasExpired(refresh_interval_ms)) refresh_picture();
    return;
  }
  if (!arrived_) {
    arrived_ = true;
    limit_.start(draw_limit_ms);
  }
  if (!reply[1].toBool()) return;
  poll_.stop();
  settle_.start();
}

void HeldFrame::refresh_picture() {
  since_refresh_.start();
  const QPixmap picture = view_->grab();
  // The next document may have taken the view since the probe answered: a flat picture is its
  // blank surface, not the document being left.
  if (!is_flat(picture.toImage())) setPixmap(picture);
}

void HeldFrame::release() {
  poll_.stop();
  limit_.stop();
  settle_.stop();
  arrived_ = false;
  target_.clear();
  hide();
  clear();
}

}  // namespace tavren
