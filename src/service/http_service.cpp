/*
 * Answers HTTP GET requests with the station monitor's figures and a status page. The constructor
 * works out the page's content policy once; Listen opens the socket and hands it to Qt's HTTP
 * server, which then passes requests to handleRequest. That picks the answer by path, asks the
 * monitor afresh for each one that carries figures, and marks its answers no-store so that no old
 * state is shown from a cache.
 */
#include "service/http_service.h"

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QTcpSocket>

#include "service/limited_tcp_server.h"
#include "service/station_metrics.h"
#include "service/status_page.h"

namespace vk::service {

namespace {

using Status = QHttpServerResponder::StatusCode;

QByteArray Json(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact) + "\n";
}

}  // namespace

HttpService::HttpService(StationMetrics& monitor, HttpLimits limits)
    : monitor_(monitor), limits_(limits) {
  const QByteArray page(kStatusPage);
  // The hashes are taken from the same page text that is sent, so the browser accepts its inline
  // script and style without a general permission for inline code. The script may fetch from this
  // service only; a resource from another host would be blocked.
  page_policy_ = "default-src 'none'; script-src " + InlineHash(page, "<script>", "</script>") +
                 "; style-src " + InlineHash(page, "<style>", "</style>") +
                 "; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
                 "frame-ancestors 'none'";
}

HttpService::~HttpService() = default;

bool HttpService::Listen(const program::ListenAddress& address, std::string& error) {
  auto* server = new LimitedTcpServer(limits_, this);
  QHostAddress host(QString::fromStdString(address.host));
  if (!server->listen(host, address.port)) {
    error = "cannot listen on " + address.host + ":" + std::to_string(address.port) + ": " +
            server->errorString().toStdString();
    // Deleted only after its error text is read; the members are still untouched, so a failed
    // Listen leaves no half-set state.
    delete server;
    return false;
  }
  bind(server);
  tcp_ = server;
  // The port really bound: when address.port is 0 the system chooses one, and the URL must carry
  // that.
  port_ = server->serverPort();
  const bool v6 = host.protocol() == QAbstractSocket::IPv6Protocol;
  url_ = "http://" + (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(port_) +
         "/";
  return true;
}

std::string HttpService::Url() const { return url_; }

bool HttpService::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  // Told before method and path are looked at, so refused requests count as complete too.
  if (tcp_ != nullptr) tcp_->RequestComplete(socket);
  QHttpServerResponder responder = makeResponder(request, socket);
  const QByteArray text = "text/plain; charset=utf-8";
  const QByteArray json = "application/json";
  // HEAD is refused as well; a 405 answer has to name the permitted methods, hence the Allow
  // header.
  if (request.method() != QHttpServerRequest::Method::Get) {
    responder.write("only GET is answered here\n",
                    {{"Content-Type", text}, {"Allow", "GET"}, {"Cache-Control", "no-store"}},
                    Status::MethodNotAllowed);
    return true;
  }
  // The path comes without the query, so "/metrics?x=1" matches, but the comparison is exact and
  // "/metrics/" gets a 404.
  const QString path = request.url().path();
  if (path == "/metrics") {
    responder.write(QByteArray::fromStdString(monitor_.MetricsText()),
                    {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"},
                     {"Cache-Control", "no-store"}},
                    Status::Ok);
  } else if (path == "/health") {
    // The verdict is in the status code, 200 or 503, so a probe need not parse the body, which is
    // sent either way.
    const bool healthy = monitor_.Healthy();
    responder.write(Json(monitor_.HealthJson()),
                    {{"Content-Type", json}, {"Cache-Control", "no-store"}},
                    healthy ? Status::Ok : Status::ServiceUnavailable);
  } else if (path == "/stations") {
    responder.write(Json(monitor_.StationsJson()),
                    {{"Content-Type", json}, {"Cache-Control", "no-store"}}, Status::Ok);
  } else if (path == "/") {
    responder.write(QByteArray(kStatusPage),
                    {{"Content-Type", "text/html; charset=utf-8"},
                     {"Cache-Control", "no-store"},
                     {"Content-Security-Policy", page_policy_},
                     {"X-Content-Type-Options", "nosniff"},
                     {"Referrer-Policy", "no-referrer"}},
                    Status::Ok);
  } else {
    responder.write("not found; try /, /metrics, /health or /stations\n",
                    {{"Content-Type", text}, {"Cache-Control", "no-store"}}, Status::NotFound);
  }
  // True tells Qt the request is answered, the 404 above included; false would pass it on to
  // missingHandler.
  return true;
}

void HttpService::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
  makeResponder(request, socket)
      .write("not found\n", {{"Content-Type", "text/plain; charset=utf-8"}}, Status::NotFound);
}

}  // namespace vk::service
