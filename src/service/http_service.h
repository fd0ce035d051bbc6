#pragma once

#include <QAbstractHttpServer>
#include <QByteArray>
#include <cstdint>
#include <string>

#include "program/host_options.h"
#include "service/limited_tcp_server.h"

class QTcpSocket;

namespace vk::service {

class StationMetrics;

/// The service's HTTP side on the UI loop (no thread of its own), read-only:
///   GET /          the status page
///   GET /metrics   the metrics, Prometheus text format
///   GET /health    200 when every station is in order (status code 3), else 503;
///                  a JSON body either way
///   GET /stations  every station's state as JSON
/// Any other method gets 405, any other path 404. A connection is closed after
/// HttpLimits::idle_ms without traffic, a request not whole within head_ms of its first
/// byte gets 408 and the connection closed (a byte now and then does not keep it), a
/// request longer than max_request_bytes gets 413 and the connection closed. When
/// max_connections are open, a new connection takes the place of the one that has
/// waited longest without a whole request (at least replace_after_ms), which gets 503;
/// when none has waited that long, the new one gets 503. So slow clients cannot lock
/// out one that sends its request at once.
/// Nothing it serves holds a setting, so no secret of the settings file can show.
class HttpService : public QAbstractHttpServer {
  Q_OBJECT

 public:
  explicit HttpService(StationMetrics& monitor, HttpLimits limits = {});
  ~HttpService() override;

  /// Listens on `address`; false with a message ("cannot listen on ...: ...").
  bool Listen(const program::ListenAddress& address, std::string& error);
  /// "http://HOST:PORT/" with the port in use, once listening.
  std::string Url() const;
  /// The port in use, once listening (0 before).
  uint16_t Port() const { return port_; }

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  StationMetrics& monitor_;
  HttpLimits limits_;
  std::string url_;
  uint16_t port_ = 0;
  LimitedTcpServer* tcp_ = nullptr;
  QByteArray page_policy_;  // the page's Content-Security-Policy
};

}  // namespace vk::service
