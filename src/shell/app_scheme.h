#pragma once

#include <QWebEngineUrlSchemeHandler>

#include <atomic>
#include <functional>
#include <string>

namespace tavren {

class AssetTable;
class IpcTransport;
struct AccessRules;

// Registers the application's scheme "tavren" (host syntax, secure, local, CORS-enabled). Must run
// before the application object is made.
void register_application_scheme();

// Serves the application's origin to the main window's page: the embedded front end, and the
// transport's requests when they come from the application's page in the main window.
class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  // `page_is_app` tells whether the main window's page currently shows the application's origin.
  AppSchemeHandler(const AssetTable& assets, std::string page_policy, const AccessRules& rules,
                   IpcTransport& transport, std::function<bool()> page_is_app, QObject* parent = nullptr);

  void requestStarted(QWebEngineUrlRequestJob* job) override;

  // Every request that reached the handler, and the transport requests it refused.
  std::size_t requests_seen() const { return requests_seen_; }
  std::size_t ipc_requests_refused() const { return ipc_refused_; }

 private:
  void serve_asset(QWebEngineUrlRequestJob* job);
  void serve_ipc(QWebEngineUrlRequestJob* job);
  bool accepts_ipc(QWebEngineUrlRequestJob* job) const;

  const AssetTable& assets_;
  std::string page_policy_;
  const AccessRules& rules_;
  IpcTransport& transport_;
  std::function<bool()> page_is_app_;
  std::atomic<std::size_t> requests_seen_{0};
  std::atomic<std::size_t> ipc_refused_{0};
};

// Whether a URL is on the application's origin (scheme "tavren", host "localhost", no port or user).
bool is_application_url(const class QUrl& url);

}  // namespace tavren
