/*
 * Answers requests on the application's own URL scheme. requestStarted turns away foreign URLs and
 * then splits the rest by path: transport requests go through accepts_ipc and the access rules
 * before they reach the transport, and other paths are looked up in the embedded assets. The asset
 * table, the rules and the transport are held by reference and must outlive the handler.
 */
#include "shell/app_scheme.h"

#include <QBuffer>
#include <QMap>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "context/access_control.h"
#include "context/content_security_policy.h"
#include "context/embedded_assets.h"
#include "shell/ipc_transport.h"
#include "startup/ipc_protocol.h"

namespace tavren {
namespace {

constexpr std::string_view text_types[] = {"text/html", "text/javascript", "text/css", "application/json",
                                           "image/svg+xml", "text/plain"};
constexpr std::string_view utf8_suffix = ";charset=utf-8";
constexpr std::string_view main_window_label = "main";
constexpr std::string_view framework_refused_suffix = " is not allowed for this page";

// Header names are compared without regard to case, as HTTP defines them. None means the header is
// absent, which differs from a header with an empty value.
std::optional<std::string> header_value(const QMap<QByteArray, QByteArray>& headers, std::string_view name) {
  for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
    if (it.key().compare(QByteArray(name.data(), static_cast<qsizetype>(name.size())), Qt::CaseInsensitive) == 0) {
      return it.value().toStdString();
    }
  }
  return std::nullopt;
}

}  // namespace

void register_application_scheme() {
  QWebEngineUrlScheme scheme(QByteArray(application_scheme.data(), static_cast<qsizetype>(application_scheme.size())));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

bool is_application_url(const QUrl& url) {
  return url.isValid() && url.scheme() == QLatin1String(application_scheme.data()) &&
         url.host() == QLatin1String(application_host.data()) && url.port() == -1 && url.userInfo().isEmpty();
}

AppSchemeHandler::AppSchemeHandler(const AssetTable& assets, std::string page_policy, const AccessRules& rules,
                                   IpcTransport& transport, std::function<bool()> page_is_app, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent),
      assets_(assets),
      page_policy_(std::move(page_policy)),
      rules_(rules),
      transport_(transport),
      page_is_app_(std::move(page_is_app)) {}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  // Counted before any check, so refused and invalid requests are included.
  ++requests_seen_;
  if (!is_application_url(job->requestUrl())) {
    job->fail(QWebEngineUrlRequestJob::UrlInvalid);
    return;
  }
  std::string path = job->requestUrl().path(QUrl::FullyEncoded).toStdString();
  if (path.starts_with(ipc_path_prefix)) {
    serve_ipc(job);
  } else {
    serve_asset(job);
  }
}

// The method, the initiator and the page's current state must all agree. The callback runs last,
// and an empty one counts as a refusal.
bool AppSchemeHandler::accepts_ipc(QWebEngineUrlRequestJob* job) const {
  std::string initiator = job->initiator().toString(QUrl::FullyEncoded).toStdString();
  return job->requestMethod() == QByteArray(ipc_method.data(), static_cast<qsizetype>(ipc_method.size())) &&
         is_application_initiator(initiator) && page_is_app_ && page_is_app_();
}

void AppSchemeHandler::serve_ipc(QWebEngineUrlRequestJob* job) {
  if (!accepts_ipc(job)) {
    ++ipc_refused_;
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const QUrl url = job->requestUrl();
  std::string path = url.path(QUrl::FullyEncoded).toStdString();
  if (path.starts_with(ipc_invoke_prefix)) {
    std::string encoded = path.substr(ipc_invoke_prefix.size());
    // The prefix is cut off first and the name decoded after, so "a%7Cb" becomes "a|b". The rules
    // below and the transport then see the same decoded name.
    std::string command = QUrl::fromPercentEncoding(QByteArray::fromStdString(encoded)).toStdString();
    if (command.starts_with(framework_command_prefix) &&
        !is_framework_command_allowed(rules_, command, main_window_label, true)) {
      // A refused framework command still gets a normal JSON reply with an error text, so the page
      // can read the reason; ipc_refused_ does not count it.
      reply_json(job, encode_invoke_reply({false, command + std::string(framework_refused_suffix)}));
      return;
    }
    // A missing argument header is passed on as none, for the transport to deal with.
    transport_.handle_invoke(job, std::move(command), header_value(job->requestHeaders(), ipc_args_header));
    return;
  }
  if (path == ipc_events_path) {
    // Following events is the page's subscription; the access rules decide it like the framework's
    // own listen command.
    if (!is_framework_command_allowed(rules_, event_listen_command, main_window_label, true)) {
      ++ipc_refused_;
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    // A query that cannot be parsed fails the request instead of starting from a default position.
    auto after = parse_events_after(url.query(QUrl::FullyEncoded).toStdString());
    if (!after) {
      job->fail(QWebEngineUrlRequestJob::UrlInvalid);
      return;
    }
    transport_.handle_events(job, *after);
    return;
  }
  job->fail(QWebEngineUrlRequestJob::UrlNotFound);
}

void AppSchemeHandler::serve_asset(QWebEngineUrlRequestJob* job) {
  auto served = assets_.serve(job->requestUrl().path(QUrl::FullyEncoded).toStdString(), page_policy_);
  if (!served) {
    job->fail(served.error() == AssetError::not_found ? QWebEngineUrlRequestJob::UrlNotFound
                                                      : QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  std::string type = served->mime_type;
  // The match is exact, so "text/html" becomes "text/html;charset=utf-8" and "image/png" stays as
  // it is. Once extended, the type equals no later entry, so the suffix is added at most once.
  for (auto text_type : text_types) {
    if (type == text_type) type += utf8_suffix;
  }
  auto* buffer = new QBuffer(job);  // owned by the job
  buffer->setData(QByteArray::fromStdString(served->content));
  job->reply(QByteArray::fromStdString(type), buffer);
}

}  // namespace tavren
