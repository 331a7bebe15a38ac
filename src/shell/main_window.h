#pragma once

#include <QMainWindow>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>
#include <string>

class QWebEngineProfile;
class QWebEngineLoadingInfo;

namespace tavren {

struct WindowDefinition;
struct ApplicationContext;

enum class PageLoadEvent { started, finished };

// Decides a top-level navigation of the main window; true lets it proceed. Given the address as
// the web engine serialises it.
using NavigationHook = std::function<bool(const std::string& url)>;
// Told of a page's request for a new window; no new window is ever made.
using NewWindowHook = std::function<void(const std::string& url)>;
// Told of every page-load event (started and finished alike) with the page's address.
using PageLoadHook = std::function<void(const std::string& url, PageLoadEvent event)>;
// Asked when the user closes the window; true lets the close proceed.
using CloseRequestHook = std::function<bool()>;

// The main window's page: the navigation filter and the new-window refusal live here. A step
// back or forward in the history is taken only within the origin shown: the window's history
// never leads from the dashboard back to the application's page (which would start it all over)
// or from the page to a dashboard session it left. Only the application's page may write the
// clipboard (its "Copy" actions); the dashboard or any other page the window shows may not, and no
// page may read it.
class MainPage : public QWebEnginePage {
 public:
  MainPage(QWebEngineProfile* profile, QObject* parent);

  void set_navigation_hook(NavigationHook hook) { navigation_hook_ = std::move(hook); }
  void set_new_window_hook(NewWindowHook hook) { new_window_hook_ = std::move(hook); }

  // Loads an address; it is the loading address until that load commits, ends or is refused.
  void start_load(const QUrl& url);
  const QUrl& loading_url() const { return loading_; }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;

 private:
  void on_loading_changed(const QWebEngineLoadingInfo& info);
  void allow_clipboard(bool allowed);
  void allow_clipboard_for_shown_page();

  NavigationHook navigation_hook_;
  NewWindowHook new_window_hook_;
  QUrl loading_;
};

// The main window's web view. It offers none of the engine's own menu (back, forward, reload,
// save, view source): a right click on an editable field gives the editing actions, on selected
// text "Copy", elsewhere nothing.
class MainView : public QWebEngineView {
 public:
  using QWebEngineView::QWebEngineView;

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
};

// The "main" window: a web view showing the application's page, made from its definition.
// Main thread only.
class MainWindow : public QMainWindow {
 public:
  MainWindow(const WindowDefinition& definition, QWebEngineProfile* profile, const ApplicationContext& context);
  ~MainWindow() override;

  const std::string& label() const { return label_; }
  QWebEngineView* view() const { return view_; }
  MainPage* page() const { return page_; }

  void set_navigation_hook(NavigationHook hook) { page_->set_navigation_hook(std::move(hook)); }
  void set_new_window_hook(NewWindowHook hook) { page_->set_new_window_hook(std::move(hook)); }
  void set_page_load_hook(PageLoadHook hook) { page_load_hook_ = std::move(hook); }
  void set_close_request_hook(CloseRequestHook hook) { close_request_hook_ = std::move(hook); }

  // Loads an address in the web view (the navigation filter still decides it).
  void navigate(const std::string& url);
  // The address the web view shows, as the engine serialises it; before the first page has
  // committed, the address it was asked to load.
  std::string current_url() const;
  // The address that navigate() is loading and that has not committed, ended or been refused yet;
  // empty when none.
  std::string loading_url() const;
  // Runs a script in the page; the result is dropped.
  void run_script(const std::string& script);
  // Show, restore from minimised, focus.
  void show_window();
  void unminimize_window();
  void focus_window();
  void hide_window();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void on_loading_changed(const QWebEngineLoadingInfo& info);
  void make_cover(const QColor& canvas);
  // Shows the canvas over a view the engine has just made for another render process, until the
  // new document's first frame has arrived.
  void cover_new_view();
  void centre_on_screen();
  // Makes the framed window (title bar and borders included) fit the screen's free area.
  void fit_to_screen();
  void fit_once_framed();

  std::string label_;
  MainView* view_ = nullptr;
  MainPage* page_ = nullptr;
  PageLoadHook page_load_hook_;
  CloseRequestHook close_request_hook_;
  // A plain canvas-coloured widget over the web view.
  QWidget* cover_ = nullptr;
  QTimer cover_timer_;
  bool centred_ = false;
  // From the first show until the window manager has framed the window (or a while has passed):
  // the frame's size is known only then.
  bool fit_pending_ = false;
  bool fitting_ = false;
};

// The address of the application's page named by a window definition: "tavren://localhost/<page>".
std::string application_page_url(const WindowDefinition& definition);

}  // namespace tavren
