#include "service/http_service.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <chrono>
#include <map>
#include <memory>

#include "service/station_metrics.h"
#include "service/status_page.h"

namespace vk::service {

/// A TCP server that keeps its connections within the limits before the HTTP server
/// sees them: each one is closed after a while without traffic, a request that grows
/// past the size limit is answered 413 and one that is not whole in time 408, both
/// closed; a connection beyond the count takes the place of the one that has waited
/// longest without a whole request, or is answered 503 and closed.
class LimitedTcpServer : public QTcpServer {
 public:
  LimitedTcpServer(const HttpLimits& limits, QObject* parent)
      : QTcpServer(parent), limits_(limits) {}
  ~LimitedTcpServer() override {
    // The sockets go after this object's members: they must not reach them then.
    for (auto& [socket, connection] : connections_)
      QObject::disconnect(socket, nullptr, this, nullptr);
  }

  /// The HTTP server has taken a whole request of `socket`.
  void RequestComplete(QTcpSocket* socket) {
    auto it = connections_.find(socket);
    if (it == connections_.end()) return;
    it->second.head->stop();
    it->second.waiting_since = Clock::now();
  }

 protected:
  void incomingConnection(qintptr descriptor) override {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
      delete socket;
      return;
    }
    if (connections_.size() >= static_cast<size_t>(limits_.max_connections)) {
      QTcpSocket* longest = LongestWaiting();
      if (longest == nullptr) {
        Refuse(socket, "503 Service Unavailable", "too many connections\n");
        return;
      }
      Forget(longest);
      Refuse(longest, "503 Service Unavailable", "too many connections; this one waited longest\n");
    }
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(limits_.idle_ms);
    connect(idle, &QTimer::timeout, socket, [socket] {
      socket->abort();
      socket->deleteLater();
    });
    // From a request's first byte to the whole request: a byte now and then restarts
    // the idle timer, never this one.
    auto* head = new QTimer(socket);
    head->setSingleShot(true);
    head->setInterval(limits_.head_ms);
    connect(head, &QTimer::timeout, socket, [this, socket] {
      Forget(socket);
      Refuse(socket, "408 Request Timeout", "the request did not arrive whole in time\n");
    });
    connections_[socket] = {Clock::now(), head};
    connect(socket, &QObject::destroyed, this, [this, socket] { connections_.erase(socket); });
    // Bytes of the request being read: this runs before the HTTP server reads them,
    // since it was connected first; a response written starts the next request.
    auto received = std::make_shared<qint64>(0);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, idle, head, received] {
      idle->start();
      if (!head->isActive() && socket->bytesAvailable() > 0) head->start();
      *received += socket->bytesAvailable();
      if (*received <= limits_.max_request_bytes) return;
      Forget(socket);
      Refuse(socket, "413 Payload Too Large", "request too large\n");
    });
    connect(socket, &QTcpSocket::bytesWritten, socket, [idle, received] {
      *received = 0;
      idle->start();
    });
    idle->start();
    addPendingConnection(socket);
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    Clock::time_point waiting_since;  // accepted, or its last request whole
    QTimer* head = nullptr;           // the deadline of the request under way
  };

  /// The connection that has waited longest without a whole request, if it has
  /// waited long enough to be replaced; else null.
  QTcpSocket* LongestWaiting() const {
    const auto allowed = Clock::now() - std::chrono::milliseconds(limits_.replace_after_ms);
    QTcpSocket* longest = nullptr;
    Clock::time_point since = allowed;
    for (const auto& [socket, connection] : connections_) {
      if (connection.waiting_since <= since) {
        since = connection.waiting_since;
        longest = socket;
      }
    }
    return longest;
  }

  /// `socket` no longer counts nor waits: it is being closed.
  void Forget(QTcpSocket* socket) {
    auto it = connections_.find(socket);
    if (it == connections_.end()) return;
    it->second.head->stop();
    connections_.erase(it);
  }

  static void Refuse(QTcpSocket* socket, const char* status, const QByteArray& body) {
    // The HTTP server never sees the rest: its handler is cut off for this call too.
    QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
    socket->write(QByteArray("HTTP/1.1 ") + status +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    socket->disconnectFromHost();  // once the answer is out
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // A peer that reads nothing must not hold the socket open for ever.
    QTimer::singleShot(2000, socket, [socket] {
      socket->abort();
      socket->deleteLater();
    });
  }

  HttpLimits limits_;
  std::map<QTcpSocket*, Connection> connections_;
};

namespace {

using Status = QHttpServerResponder::StatusCode;

/// The hash of the page's inline part between `open` and `close`, for its policy.
QByteArray InlineHash(const QByteArray& page, const QByteArray& open, const QByteArray& close) {
  qsizetype start = page.indexOf(open);
  qsizetype end = page.indexOf(close, start);
  if (start < 0 || end < 0) return "'none'";
  start += open.size();
  QByteArray digest =
      QCryptographicHash::hash(page.mid(start, end - start), QCryptographicHash::Sha256);
  return "'sha256-" + digest.toBase64() + "'";
}

QByteArray Json(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact) + "\n";
}

}  // namespace

HttpService::HttpService(StationMetrics& monitor, HttpLimits limits)
    : monitor_(monitor), limits_(limits) {
  const QByteArray page(kStatusPage);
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
    delete server;
    return false;
  }
  bind(server);
  tcp_ = server;
  port_ = server->serverPort();
  const bool v6 = host.protocol() == QAbstractSocket::IPv6Protocol;
  url_ = "http://" + (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(port_) +
         "/";
  return true;
}

std::string HttpService::Url() const { return url_; }

bool HttpService::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  if (tcp_ != nullptr) tcp_->RequestComplete(socket);
  QHttpServerResponder responder = makeResponder(request, socket);
  const QByteArray text = "text/plain; charset=utf-8";
  const QByteArray json = "application/json";
  if (request.method() != QHttpServerRequest::Method::Get) {
    responder.write("only GET is answered here\n",
                    {{"Content-Type", text}, {"Allow", "GET"}, {"Cache-Control", "no-store"}},
                    Status::MethodNotAllowed);
    return true;
  }
  const QString path = request.url().path();
  if (path == "/metrics") {
    responder.write(QByteArray::fromStdString(monitor_.MetricsText()),
                    {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"},
                     {"Cache-Control", "no-store"}},
                    Status::Ok);
  } else if (path == "/health") {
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
  return true;
}

void HttpService::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
  makeResponder(request, socket)
      .write("not found\n", {{"Content-Type", "text/plain; charset=utf-8"}}, Status::NotFound);
}

}  // namespace vk::service
