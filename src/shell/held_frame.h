#pragma once

#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <QUrl>
#include <QVariantList>

class QWebEngineView;

namespace tavren {

// When the window passes from one page process to another (the application's page and the
// dashboard are two origins, so two processes), the engine shows one flat colour, white or the old
// page's background, until the next document has drawn its first frame. A HeldFrame lies over the
// view from the start of such a navigation: while the old document is still shown its picture
// follows it (and the pointer reaches it beneath), and once the new document has come the picture
// stays until that has drawn (two animation frames of it have run), or until a limit passes.
// Main thread only.
class HeldFrame : public QLabel {
 public:
  // Covers `view`, as a child of the view's parent, and follows the view's place and size.
  explicit HeldFrame(QWebEngineView* view);

  // The view is about to show a document of the target's origin: keeps what it shows now until
  // that document has drawn. Nothing while the view is not on the screen; a hold already shown
  // keeps its picture and waits for the new target.
  void hold_until_drawn(const QUrl& target);
  // The view's navigation ended; if no document of the target's origin was shown, the hold ends.
  void navigation_ended();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void follow_view();
  void poll_target();
  void on_probe_answer(const QUrl& target, const QVariantList& reply);
  void refresh_picture();
  void release();

  QWebEngineView* view_;
  QUrl target_;
  QTimer poll_;
  QTimer limit_;
  QTimer settle_;
  QElapsedTimer since_refresh_;
  // The target's document has come (it may not have drawn yet).
  bool arrived_ = false;
};

}  // namespace tavren
