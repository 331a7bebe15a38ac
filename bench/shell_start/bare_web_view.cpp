// The least a Qt WebEngine window can be: one view in a window of the desktop's size, showing a
// static page (a file or an address). A close request hides the window, as the desktop's default does.
#include <QApplication>
#include <QCloseEvent>
#include <QMainWindow>
#include <QUrl>
#include <QWebEngineView>

namespace {

class BareWindow : public QMainWindow {
 protected:
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    hide();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  QApplication application(argc, argv);
  BareWindow window;
  window.setWindowTitle("Bare Web View");
  window.resize(1180, 790);
  auto* view = new QWebEngineView(&window);
  window.setCentralWidget(view);
  // A file, or an address (http://...) as the web engine would be given it.
  const QString page = QString::fromLocal8Bit(argv[1]);
  view->load(page.contains(QLatin1String("://")) ? QUrl(page) : QUrl::fromLocalFile(page));
  window.show();
  return application.exec();
}
