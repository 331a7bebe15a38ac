/*
 * Builds the web side of the desktop: the application handle, the main page's profile, the
 * transport for the page's calls and the handler that serves the application's scheme. The
 * constructor makes them in that order because the later ones use the earlier ones. The main
 * window comes afterwards, on request, and its page uses the profile made here.
 */
#include "shell/desktop_shell.h"

#include <QWebEngineProfile>

#include "context/application_context.h"
#include "context/content_security_policy.h"
#include "core/app_data_dir.h"
#include "shell/app_scheme.h"
#include "shell/ipc_transport.h"
#include "shell/main_window.h"
#include "shell/qt_application_handle.h"

namespace tavren {
namespace {

constexpr const char* web_storage_folder = "webview";

}  // namespace

DesktopShell::DesktopShell(const ApplicationContext& context)
    : context_(context), ipc_(std::make_shared<IpcShared>()) {
  app_ = std::make_unique<QtApplicationHandle>(context_, ipc_);

  // The main window's page has a profile of its own, and only that profile serves the
  // application's scheme: no other page can reach the application's origin.
  auto data_dir = resolve_app_data_dir(*app_);
  if (data_dir) {
    // A named profile can keep its data on disk; storage and cache both go under the application
    // data directory.
    profile_ = new QWebEngineProfile(QString::fromStdString(std::string(main_window_label)), this);
    QString storage = QString::fromStdString((*data_dir / web_storage_folder).string());
    profile_->setPersistentStoragePath(storage);
    profile_->setCachePath(storage + "/cache");
  } else {
    profile_ = new QWebEngineProfile(this);  // in memory only
  }

  transport_ = new IpcTransport(ipc_, this);
  transport_->set_app(app_.get());
  // The callback looks at the page when it is called, since no window exists yet; until there is
  // one the answer is false.
  scheme_handler_ = new AppSchemeHandler(*context_.assets, page_content_security_policy(), context_.access_rules,
                                         *transport_, [this] { return main_page_is_app(); }, this);
  profile_->installUrlSchemeHandler(QByteArray(application_scheme.data(), static_cast<qsizetype>(application_scheme.size())),
                                    scheme_handler_);
}

DesktopShell::~DesktopShell() {
  window_.reset();  // the page goes before its profile
}

ApplicationHandle& DesktopShell::app() { return *app_; }

void DesktopShell::set_command_handler(IpcCommandHandler handler) { transport_->set_command_handler(std::move(handler)); }

// Makes the window on the first call and returns the same one afterwards; the shell keeps
// ownership. A configured label other than main_window_label is an error.
std::expected<MainWindow*, std::string> DesktopShell::create_main_window() {
  const WindowDefinition& definition = context_.configuration->main_window;
  if (definition.label != main_window_label) return std::unexpected(std::string(main_window_missing_text));
  if (!window_) {
    window_ = std::make_unique<MainWindow>(definition, profile_, context_);
    // Navigation within the application's own URLs leaves the waiters alone. With transport_ as
    // the context object, the connection ends when the transport is destroyed.
    QObject::connect(window_->page(), &QWebEnginePage::urlChanged, transport_, [this](const QUrl& url) {
      if (!is_application_url(url)) transport_->release_waiters();
    });
  }
  return window_.get();
}

bool DesktopShell::main_page_is_app() const {
  return window_ != nullptr && window_->page() != nullptr && is_application_url(window_->page()->url());
}

}  // namespace tavren
