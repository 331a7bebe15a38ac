/*
 * Builds the main window's menu bar and wires each item to what it does. Items made by add_item
 * carry an id and send it to handle_app_menu_event, while About, Quit and the editing actions are
 * connected directly to a message box, the exit callback and the window's web page. The handlers
 * keep references to the application handle and the context, so both must outlive the menu.
 */
#include "shell/app_menu.h"

#include <QAction>
#include <QKeySequence>
#include <QMenuBar>
#include <QMessageBox>
#include <QWebEnginePage>

#include <string_view>

#include "context/application_context.h"
#include "shell/main_window.h"
#include "shell/menu_report.h"

namespace tavren {
namespace {

constexpr std::string_view product_menu_title = "Orvel Tavren";
constexpr std::string_view edit_menu_title = "Edit";
constexpr std::string_view window_menu_title = "Window";
constexpr std::string_view about_text = "About Orvel Tavren";
constexpr std::string_view settings_text = "Settings…";
constexpr std::string_view check_updates_text = "Check for Updates…";
constexpr std::string_view quit_text = "Quit Orvel Tavren";
constexpr std::string_view minimize_text = "Minimize";
constexpr std::string_view zoom_text = "Zoom";
constexpr std::string_view close_text = "Close";
constexpr std::string_view settings_shortcut = "Ctrl+,";
constexpr std::string_view close_shortcut = "Ctrl+W";
constexpr std::string_view about_comments = "Native local-first lifecycle shell for Orvel Tavren";
constexpr std::string_view about_licence = "Apache-2.0";
constexpr std::string_view no_window_text = "The main window is unavailable.";

// The length is passed along because a string_view need not end in NUL. Decoding as UTF-8 keeps
// the "…" in texts such as settings_text whole.
QString to_qstring(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A menu's text shown as it is: "&" is no mnemonic.
QString plain(std::string_view text) { return to_qstring(text).replace(u'&', QStringLiteral("&&")); }

// The standard editing actions, with their usual texts and keys, acting on the window's page.
struct EditItem {
  std::string_view text;  // empty: a separator
  QKeySequence::StandardKey key;
  QWebEnginePage::WebAction action;
};
// The order here is the order in the menu. The entry without text only fills its key and action
// fields with neutral values, which are never used.
constexpr EditItem edit_items[] = {
    {"Undo", QKeySequence::Undo, QWebEnginePage::Undo},
    {"Redo", QKeySequence::Redo, QWebEnginePage::Redo},
    {{}, QKeySequence::UnknownKey, QWebEnginePage::NoWebAction},
    {"Cut", QKeySequence::Cut, QWebEnginePage::Cut},
    {"Copy", QKeySequence::Copy, QWebEnginePage::Copy},
    {"Paste", QKeySequence::Paste, QWebEnginePage::Paste},
    {"Select All", QKeySequence::SelectAll, QWebEnginePage::SelectAll},
};

// The message is rich text, so the strings are escaped before they go in; otherwise a "<" in the
// authors, as in "Name <mail>", would be read as markup. The five values are filled in by one arg
// call, so a "%1" inside a value is not replaced in turn.
QString about_message(const ApplicationContext& context) {
  const auto& version = context.package.version;
  const QString version_text = QString("%1.%2.%3").arg(version.major).arg(version.minor).arg(version.patch);
  return QString("<b>%1</b><br>Version %2<br>%3<br>Licence: %4<br>%5")
      .arg(to_qstring(context.package.name).toHtmlEscaped(), version_text, to_qstring(about_comments).toHtmlEscaped(),
           to_qstring(about_licence).toHtmlEscaped(), to_qstring(context.package.authors).toHtmlEscaped());
}

// An item with an id: its clicks go to the app menu's handler.
QAction* add_item(ApplicationHandle& app, QMenu& menu, std::string_view text, std::string_view id,
                  std::string_view shortcut = {}) {
  QAction* action = menu.addAction(plain(text));
  action->setData(to_qstring(id));
  if (!shortcut.empty()) action->setShortcut(QKeySequence(to_qstring(shortcut)));
  // The id is copied into a string of its own, as the view might not live until the click. With
  // the action as context object, the connection ends when the action is destroyed.
  QObject::connect(action, &QAction::triggered, action, [&app, id = std::string(id)] { handle_app_menu_event(app, id); });
  return action;
}

}  // namespace

std::expected<void, std::string> install_app_menu(ApplicationHandle& app, MainWindow* window,
                                                  const ApplicationContext& context, ApplicationExit exit) {
  // This check comes before anything is built, so a failure leaves no half-made menu.
  if (window == nullptr) return std::unexpected(std::string(no_window_text));
  QMenuBar* bar = window->menuBar();

  QMenu* product = bar->addMenu(plain(product_menu_title));
  QAction* about = product->addAction(plain(about_text));
  // The message is put together at each click from the context held by reference, not copied at
  // installation.
  QObject::connect(about, &QAction::triggered, window, [window, &context] {
    QMessageBox::about(window, plain(about_text), about_message(context));
  });
  product->addSeparator();
  add_item(app, *product, settings_text, app_menu_settings_id, settings_shortcut);
  add_item(app, *product, check_updates_text, app_menu_check_updates_id);
  product->addSeparator();
  QAction* quit = product->addAction(plain(quit_text));
  // The callback is copied into the handler, so it stays usable after this function returns. Quit
  // passes 0 as the exit code.
  QObject::connect(quit, &QAction::triggered, window, [exit] { exit(0); });

  QMenu* edit = bar->addMenu(plain(edit_menu_title));
  for (const EditItem& item : edit_items) {
    if (item.text.empty()) {
      edit->addSeparator();
      continue;
    }
    QAction* action = edit->addAction(plain(item.text));
    // A standard key resolves to the platform's own binding, so Redo, for example, can differ
    // between systems.
    action->setShortcut(QKeySequence(item.key));
    // The page is looked up at the click, so the action reaches whichever page the window has
    // then. The action value is copied because item is gone once the loop ends.
    QObject::connect(action, &QAction::triggered, window,
                     [window, web_action = item.action] { window->page()->triggerAction(web_action); });
  }

  QMenu* window_menu = bar->addMenu(plain(window_menu_title));
  add_item(app, *window_menu, minimize_text, app_menu_minimize_id);
  add_item(app, *window_menu, zoom_text, app_menu_zoom_id);
  add_item(app, *window_menu, close_text, app_menu_close_id, close_shortcut);

  report_menu_bar_when_shown(*bar);
  // The reports get the raw titles, without the doubled "&" that plain would put into a menu's
  // text.
  report_menu_when_shown(*product, std::string(product_menu_title));
  report_menu_when_shown(*edit, std::string(edit_menu_title));
  report_menu_when_shown(*window_menu, std::string(window_menu_title));
  return {};
}

}  // namespace tavren
