#include "shell/main_window.h"

#include <QCloseEvent>
#include <QColor>
#include <QCoreApplication>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPalette>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <algorithm>
#include <span>

#include "context/application_context.h"
#include "context/content_security_policy.h"
#include "core/application_configuration.h"
#include "shell/app_scheme.h"
#include "shell/brand_icon.h"

namespace tavren {
namespace {

// Runs before any script of an application page: nothing the page loads can change what every
// object inherits.
constexpr const char* freeze_prototype_script =
    "if (location.protocol === 'tavren:') { Object.freeze(Object.prototype); }";
constexpr const char* freeze_prototype_name = "tavren-freeze-prototype";

// The page's canvas in its two colour schemes (--canvas of the page's theme): what the view shows
// before a document has painted, so the window's first frames and the frames between two documents
// are not white.
constexpr QRgb light_canvas = 0xf4f5fa;
constexpr QRgb dark_canvas = 0x171825;
// How long at most the canvas covers a new render view that has not drawn yet.
constexpr int cover_limit_ms = 1000;
// How long the cover stays after the new view's first frame has arrived, for it to reach the screen.
constexpr int cover_linger_ms = 50;
// How long after the first show the window still waits for the window manager's frame.
constexpr int frame_wait_ms = 5000;
constexpr const char* force_dark_switch = "--force-dark-mode";
constexpr const char* chromium_flags_variable = "QTWEBENGINE_CHROMIUM_FLAGS";

QString to_qstring(const std::string& text) { return QString::fromStdString(text); }

// Whether the web engine gives pages the dark scheme: it follows the engine's dark-mode switch,
// given on the command line or in the engine's flags variable, and else the desktop's palette.
bool engine_prefers_dark() {
  if (QCoreApplication::arguments().contains(QLatin1String(force_dark_switch))) return true;
  if (qEnvironmentVariable(chromium_flags_variable).split(QLatin1Char(' ')).contains(QLatin1String(force_dark_switch))) {
    return true;
  }
  const QPalette palette = QGuiApplication::palette();
  return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

std::string serialise(const QUrl& url) { return url.toString(QUrl::FullyEncoded).toStdString(); }

bool same_origin(const QUrl& one, const QUrl& other) {
  return one.scheme() == other.scheme() && one.host() == other.host() && one.port() == other.port();
}

bool same_address(const QUrl& one, const QUrl& other) { return serialise(one) == serialise(other); }

// The editing actions a right click offers, in menu order; NoWebAction is a separator.
struct EditAction {
  QWebEnginePage::WebAction action;
  QWebEngineContextMenuRequest::EditFlag enabled_by;
};
constexpr EditAction field_actions[] = {
    {QWebEnginePage::Undo, QWebEngineContextMenuRequest::CanUndo},
    {QWebEnginePage::Redo, QWebEngineContextMenuRequest::CanRedo},
    {QWebEnginePage::NoWebAction, {}},
    {QWebEnginePage::Cut, QWebEngineContextMenuRequest::CanCut},
    {QWebEnginePage::Copy, QWebEngineContextMenuRequest::CanCopy},
    {QWebEnginePage::Paste, QWebEngineContextMenuRequest::CanPaste},
    {QWebEnginePage::NoWebAction, {}},
    {QWebEnginePage::SelectAll, QWebEngineContextMenuRequest::CanSelectAll},
};
constexpr EditAction selection_actions[] = {
    {QWebEnginePage::Copy, QWebEngineContextMenuRequest::CanCopy},
};

}  // namespace

std::string application_page_url(const WindowDefinition& definition) {
  return std::string(application_origin) + "/" + definition.page;
}

MainPage::MainPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
    // Not opening the request refuses it: no window is made.
    if (new_window_hook_) new_window_hook_(serialise(request.requestedUrl()));
  });
  // Once a page commits, the window's address says what it shows.
  connect(this, &QWebEnginePage::urlChanged, this, [this] {
    loading_.clear();
    allow_clipboard_for_shown_page();
  });
  connect(this, &QWebEnginePage::loadingChanged, this,
          [this](const QWebEngineLoadingInfo& info) { on_loading_changed(info); });
  allow_clipboard(false);
}

void MainPage::allow_clipboard(bool allowed) {
  settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, allowed);
  // Reading stays closed to every page.
  settings()->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
}

void MainPage::allow_clipboard_for_shown_page() { allow_clipboard(is_application_url(url())); }

void MainPage::start_load(const QUrl& url) {
  loading_ = url;
  load(url);
}

void MainPage::on_loading_changed(const QWebEngineLoadingInfo& info) {
  if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) return;
  if (same_address(info.url(), loading_)) loading_.clear();
  // A navigation away that did not happen leaves the application's page as it was.
  allow_clipboard_for_shown_page();
}

bool MainPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  if (!is_main_frame) return true;
  const bool accepted = [&] {
    if (type == NavigationTypeBackForward && !same_origin(url, this->url())) return false;
    if (navigation_hook_) return navigation_hook_(serialise(url));
    // Until the navigation rules are installed, the window shows the application's page only.
    return is_application_url(url);
  }();
  if (!accepted && same_address(url, loading_)) loading_.clear();
  // Off before the other document exists, so that it never starts with the clipboard open.
  if (accepted && !is_application_url(url)) allow_clipboard(false);
  return accepted;
}

void MainView::contextMenuEvent(QContextMenuEvent* event) {
  const QWebEngineContextMenuRequest* request = lastContextMenuRequest();
  if (request == nullptr) return;
  std::span<const EditAction> offered;
  if (request->isContentEditable()) {
    offered = field_actions;
  } else if (!request->selectedText().isEmpty()) {
    offered = selection_actions;
  } else {
    return;
  }
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (const auto& [action, enabled_by] : offered) {
    if (action == QWebEnginePage::NoWebAction) {
      menu->addSeparator();
      continue;
    }
    QAction* item = menu->addAction(page()->action(action)->text());
    item->setEnabled(request->editFlags().testFlag(enabled_by));
    connect(item, &QAction::triggered, this, [this, action] { page()->triggerAction(action); });
  }
  menu->popup(event->globalPos());
}

MainWindow::MainWindow(const WindowDefinition& definition, QWebEngineProfile* profile,
                       const ApplicationContext& context)
    : label_(definition.label) {
  setWindowTitle(to_qstring(definition.title));
  setWindowIcon(brand_window_icon());
  resize(static_cast<int>(definition.width), static_cast<int>(definition.height));
  setMinimumSize(static_cast<int>(definition.min_width), static_cast<int>(definition.min_height));

  view_ = new MainView(this);
  page_ = new MainPage(profile, view_);
  const QColor canvas(engine_prefers_dark() ? dark_canvas : light_canvas);
  page_->setBackgroundColor(canvas);
  if (context.security.freeze_prototype) {
    QWebEngineScript script;
    script.setName(freeze_prototype_name);
    script.setSourceCode(freeze_prototype_script);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page_->scripts().insert(script);
  }
  view_->setPage(page_);
  setCentralWidget(view_);
  make_cover(canvas);
  connect(page_, &QWebEnginePage::loadingChanged, this,
          [this](const QWebEngineLoadingInfo& info) { on_loading_changed(info); });
  connect(page_, &QWebEnginePage::windowCloseRequested, this, [this] { close(); });
  centred_ = definition.center;
  if (centred_) centre_on_screen();
  page_->load(QUrl(to_qstring(application_page_url(definition))));
}

MainWindow::~MainWindow() {
  view_->removeEventFilter(this);
  // The page goes before the profile it was made with.
  view_->setPage(nullptr);
  delete page_;
  page_ = nullptr;
}

void MainWindow::centre_on_screen() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  QRect area = screen->availableGeometry();
  QSize size = this->size().boundedTo(area.size());
  move(area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2);
}

void MainWindow::fit_to_screen() {
  QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr || fitting_) return;
  fitting_ = true;
  const QRect area = screen->availableGeometry();
  const QSize decoration = frameGeometry().size() - size();
  const QSize fitted = size().boundedTo(area.size() - decoration).expandedTo(minimumSize());
  if (fitted != size()) resize(fitted);
  const QSize framed = fitted + decoration;
  // A top-level widget's position is that of its frame.
  QPoint place = pos();
  if (centred_) {
    place = {area.x() + (area.width() - framed.width()) / 2, area.y() + (area.height() - framed.height()) / 2};
  }
  place.setX(std::clamp(place.x(), area.left(), std::max(area.left(), area.right() + 1 - framed.width())));
  place.setY(std::clamp(place.y(), area.top(), std::max(area.top(), area.bottom() + 1 - framed.height())));
  if (place != pos()) move(place);
  fitting_ = false;
}

void MainWindow::fit_once_framed() {
  if (!fit_pending_ || frameGeometry().size() == size()) return;
  fit_pending_ = false;
  fit_to_screen();
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (event->spontaneous()) return;
  fit_to_screen();
  if (frameGeometry().size() != size()) return;  // framed already
  fit_pending_ = true;
  QTimer::singleShot(frame_wait_ms, this, [this] { fit_pending_ = false; });
}

void MainWindow::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  fit_once_framed();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  fit_once_framed();
}

void MainWindow::make_cover(const QColor& canvas) {
  cover_ = new QWidget(view_);
  cover_->setAttribute(Qt::WA_TransparentForMouseEvents);
  cover_->setAutoFillBackground(true);
  QPalette palette = cover_->palette();
  palette.setColor(QPalette::Window, canvas);
  cover_->setPalette(palette);
  cover_->hide();
  cover_timer_.setSingleShot(true);
  connect(&cover_timer_, &QTimer::timeout, cover_, &QWidget::hide);
  // The first frame of the new view's document has arrived: it reaches the screen in a moment.
  connect(page_, &QWebEnginePage::contentsSizeChanged, this, [this] {
    if (cover_->isVisible()) cover_timer_.start(cover_linger_ms);
  });
  view_->installEventFilter(this);
}

void MainWindow::cover_new_view() {
  cover_->setGeometry(view_->rect());
  cover_->show();
  cover_->raise();
  cover_timer_.start(cover_limit_ms);
  // The view puts the new surface in front once it has taken it.
  QTimer::singleShot(0, cover_, [this] { cover_->raise(); });
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_) {
    if (event->type() == QEvent::ChildAdded) {
      // The engine draws each render view in a surface of its own (a Qt Quick widget), which the
      // view takes when another render process takes the page; a menu of the view is no such.
      if (static_cast<QChildEvent*>(event)->child()->inherits("QQuickWidget")) cover_new_view();
    } else if (event->type() == QEvent::Resize) {
      cover_->setGeometry(view_->rect());
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::on_loading_changed(const QWebEngineLoadingInfo& info) {
  if (!page_load_hook_) return;
  auto event = info.status() == QWebEngineLoadingInfo::LoadStartedStatus ? PageLoadEvent::started
                                                                          : PageLoadEvent::finished;
  page_load_hook_(serialise(info.url()), event);
}

void MainWindow::navigate(const std::string& url) { page_->start_load(QUrl(to_qstring(url))); }

std::string MainWindow::current_url() const {
  // Before its first page has committed, the view shows the page it was asked to load.
  const QUrl shown = page_->url();
  return serialise(shown.isEmpty() ? page_->requestedUrl() : shown);
}

std::string MainWindow::loading_url() const {
  const QUrl& loading = page_->loading_url();
  return loading.isEmpty() ? std::string() : serialise(loading);
}

void MainWindow::run_script(const std::string& script) { page_->runJavaScript(to_qstring(script)); }

void MainWindow::show_window() { show(); }

void MainWindow::unminimize_window() {
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
}

void MainWindow::focus_window() {
  raise();
  activateWindow();
}

void MainWindow::hide_window() { hide(); }

void MainWindow::closeEvent(QCloseEvent* event) {
  if (close_request_hook_ && !close_request_hook_()) {
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace tavren
