#pragma once

#include <QAbstractHttpServer>
#include <QByteArray>
#include <cstdint>
#include <functional>
#include <string>

#include "program/host_options.h"
#include "service/limited_tcp_server.h"

class QTcpSocket;

namespace vk::plant {

/// varkelon-plant's HTTP side on its loop, read-only, within the same limits as the
/// host's (service::HttpLimits):
///   GET /        the plant page (plant_page.h)
///   GET /plant   what the page shows, as JSON (`answer` makes it when asked)
/// Any other method gets 405, any other path 404.
class PlantHttp : public QAbstractHttpServer {
  Q_OBJECT

 public:
  explicit PlantHttp(std::function<std::string()> answer, service::HttpLimits limits = {});

  /// Listens on `address`; false with a message ("cannot listen on ...: ...").
  bool Listen(const program::ListenAddress& address, std::string& error);
  /// "http://HOST:PORT/" with the port in use, once listening.
  const std::string& Url() const { return url_; }

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  std::function<std::string()> answer_;
  service::HttpLimits limits_;
  service::LimitedTcpServer* tcp_ = nullptr;
  std::string url_;
  QByteArray page_policy_;
};

}  // namespace vk::plant
