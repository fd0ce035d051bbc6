#include "service/limited_tcp_server.h"

#include <QCryptographicHash>
#include <QTcpSocket>
#include <QTimer>
#include <memory>

namespace vk::service {

LimitedTcpServer::LimitedTcpServer(const HttpLimits& limits, QObject* parent)
    : QTcpServer(parent), limits_(limits) {}

LimitedTcpServer::~LimitedTcpServer() {
  // The sockets go after this object's members: they must not reach them then.
  for (auto& [socket, connection] : connections_)
    QObject::disconnect(socket, nullptr, this, nullptr);
}

void LimitedTcpServer::RequestComplete(QTcpSocket* socket) {
  auto it = connections_.find(socket);
  if (it == connections_.end()) return;
  it->second.head->stop();
  it->second.waiting_since = Clock::now();
}

void LimitedTcpServer::incomingConnection(qintptr descriptor) {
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

QTcpSocket* LimitedTcpServer::LongestWaiting() const {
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

void LimitedTcpServer::Forget(QTcpSocket* socket) {
  auto it = connections_.find(socket);
  if (it == connections_.end()) return;
  it->second.head->stop();
  connections_.erase(it);
}

void LimitedTcpServer::Refuse(QTcpSocket* socket, const char* status, const QByteArray& body) {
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

QByteArray InlineHash(const QByteArray& page, const QByteArray& open, const QByteArray& close) {
  qsizetype start = page.indexOf(open);
  qsizetype end = page.indexOf(close, start);
  if (start < 0 || end < 0) return "'none'";
  start += open.size();
  QByteArray digest =
      QCryptographicHash::hash(page.mid(start, end - start), QCryptographicHash::Sha256);
  return "'sha256-" + digest.toBase64() + "'";
}

}  // namespace vk::service
