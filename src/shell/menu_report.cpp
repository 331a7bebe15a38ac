/*
 * Reports where the entries of a menu or menu bar are on the screen, as JSON lines for test
 * builds. A reporter object is attached to the widget as an event filter, and on each show or move
 * it walks the widget's actions afresh and writes one line. Nothing is attached unless the menus
 * hook is enabled at the time of the call, and without TAVREN_TEST_HOOKS both functions are empty.
 */
#include "shell/menu_report.h"

#include <QEvent>
#include <QMenu>
#include <QMenuBar>
#include <QObject>

#include <nlohmann/json.hpp>

#include "app/test_hooks.h"

namespace tavren {

#ifdef TAVREN_TEST_HOOKS
namespace {

// The entries of a menu or bar with their places on the screen.
template <class Widget>
nlohmann::json describe(Widget& widget, const std::string& name) {
  nlohmann::json items = nlohmann::json::array();
  for (QAction* action : widget.actions()) {
    const QRect place = widget.actionGeometry(action);
    const QPoint origin = widget.mapToGlobal(place.topLeft());
    // The geometry is relative to the widget, so an entry at (4, 30) in a menu whose corner is at
    // (100, 50) is reported at x 104, y 80.
    items.push_back({{"id", action->data().toString().toStdString()},
                     {"text", action->text().toStdString()},
                     {"enabled", action->isEnabled()},
                     {"separator", action->isSeparator()},
                     {"x", origin.x()},
                     {"y", origin.y()},
                     {"width", place.width()},
                     {"height", place.height()}});
  }
  return {{"menu", name}, {"items", std::move(items)}};
}

// Writes the line each time the widget has been shown.
template <class Widget>
class ShownReporter final : public QObject {
 public:
  // The widget is the reporter's parent and deletes it, so the reference kept here needs no owner
  // of its own.
  ShownReporter(Widget& widget, std::string name) : QObject(&widget), widget_(widget), name_(std::move(name)) {
    widget.installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // A move counts too, since it makes the positions already reported out of date.
    if (watched == &widget_ && (event->type() == QEvent::Show || event->type() == QEvent::Move)) {
      write_test_hook_line(menu_hook, describe(widget_, name_).dump());
    }
    // False lets the event go on to the widget; true would swallow it and the menu would not
    // handle its own show.
    return false;
  }

 private:
  Widget& widget_;
  std::string name_;
};

}  // namespace

void report_menu_when_shown(QMenu& menu, std::string name) {
  if (test_hook_enabled(menus_hook)) new ShownReporter<QMenu>(menu, std::move(name));
}

void report_menu_bar_when_shown(QMenuBar& bar) {
  if (test_hook_enabled(menus_hook)) new ShownReporter<QMenuBar>(bar, "bar");
}

#else

void report_menu_when_shown(QMenu&, std::string) {}
void report_menu_bar_when_shown(QMenuBar&) {}

#endif

}  // namespace tavren
