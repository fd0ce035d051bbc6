#pragma once

#include <QByteArray>
#include <QTcpServer>
#include <chrono>
#include <map>

class QTcpSocket;
class QTimer;

namespace vk::service {

/// How much the HTTP service takes: connections at once, bytes of one request,
/// milliseconds a connection may stay without traffic, milliseconds from a request's
/// first byte until it is whole (its head, and a body if it brings one), and how long
/// a connection must have waited without a whole request before a new connection may
/// take its place when every place is taken.
struct HttpLimits {
  int max_connections = 16;
  qint64 max_request_bytes = 8192;
  int idle_ms = 10000;
  int head_ms = 10000;
  int replace_after_ms = 1000;
};

/// A TCP server that keeps its connections within the limits before the HTTP server
/// sees them: each one is closed after a while without traffic, a request that grows
/// past the size limit is answered 413 and one that is not whole in time 408, both
/// closed; a connection beyond the count takes the place of the one that has waited
/// longest without a whole request, or is answered 503 and closed. The HTTP servers of
/// the host and of the plant page listen through it.
class LimitedTcpServer : public QTcpServer {
 public:
  LimitedTcpServer(const HttpLimits& limits, QObject* parent);
  ~LimitedTcpServer() override;

  /// The HTTP server has taken a whole request of `socket`.
  void RequestComplete(QTcpSocket* socket);

 protected:
  void incomingConnection(qintptr descriptor) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    Clock::time_point waiting_since;  // accepted, or its last request whole
    QTimer* head = nullptr;           // the deadline of the request under way
  };

  /// The connection that has waited longest without a whole request, if it has
  /// waited long enough to be replaced; else null.
  QTcpSocket* LongestWaiting() const;
  /// `socket` no longer counts nor waits: it is being closed.
  void Forget(QTcpSocket* socket);
  static void Refuse(QTcpSocket* socket, const char* status, const QByteArray& body);

  HttpLimits limits_;
  std::map<QTcpSocket*, Connection> connections_;
};

/// The policy hash ('sha256-...') of a page's inline part between `open` and `close`
/// ("<script>", "</script>"), for its Content-Security-Policy; 'none' without one.
QByteArray InlineHash(const QByteArray& page, const QByteArray& open, const QByteArray& close);

}  // namespace vk::service
