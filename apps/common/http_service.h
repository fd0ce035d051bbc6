#pragma once

#include <QAbstractHttpServer>
#include <QByteArray>
#include <cstdint>
#include <string>

#include "common/host_options.h"

class QTcpSocket;

namespace vk::host {

class StationMonitor;

/// How much the HTTP service takes: connections at once, bytes of one request, and
/// milliseconds a connection may stay without traffic.
struct HttpLimits {
  int max_connections = 16;
  qint64 max_request_bytes = 8192;
  int idle_ms = 10000;
};

/// The service's HTTP side on the UI loop (no thread of its own), read-only:
///   GET /          the status page
///   GET /metrics   the metrics, Prometheus text format
///   GET /health    200 when every station is in order (status code 3), else 503;
///                  a JSON body either way
///   GET /stations  every station's state as JSON
/// Any other method gets 405, any other path 404. A connection is closed after
/// HttpLimits::idle_ms without traffic, a request longer than max_request_bytes gets
/// 413 and the connection closed, and a connection beyond max_connections gets 503.
/// Nothing it serves holds a setting, so no secret of the settings file can show.
class HttpService : public QAbstractHttpServer {
  Q_OBJECT

 public:
  explicit HttpService(StationMonitor& monitor, HttpLimits limits = {});
  ~HttpService() override;

  /// Listens on `address`; false with a message ("cannot listen on ...: ...").
  bool Listen(const ListenAddress& address, std::string& error);
  /// "http://HOST:PORT/" with the port in use, once listening.
  std::string Url() const;
  /// The port in use, once listening (0 before).
  uint16_t Port() const { return port_; }

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  StationMonitor& monitor_;
  HttpLimits limits_;
  std::string url_;
  uint16_t port_ = 0;
  QByteArray page_policy_;  // the page's Content-Security-Policy
};

}  // namespace vk::host
