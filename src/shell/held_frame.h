#pragma once

#include <QLabel>
#include <QTimer>
#include <QUrl>

class QWebEngineView;

namespace tavren {

// When the window passes from one page process to another (the application's page and the
// dashboard are two origins, so two processes), the engine shows one flat colour, white or the old
// page's background, until the next document has drawn its first frame. A HeldFrame lies over the
// view and shows the old document's last picture until the new document has drawn (two animation
// frames of it have run), or until a limit passes. While it is shown the view takes no input.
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
  void release();

  QWebEngineView* view_;
  QUrl target_;
  QTimer poll_;
  QTimer limit_;
  QTimer settle_;
  bool drawn_ = false;
};

}  // namespace tavren
