/*
 * Serves the plant page and its JSON over HTTP. The constructor prepares the page's security
 * policy once, Listen opens the limited TCP server and binds it to the Qt base class, and from
 * then on the base passes each parsed request to handleRequest. The JSON is made by the `answer_`
 * callback during the request itself, so a slow callback delays the other requests of this loop.
 */
#include "plant_http.h"

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>

#include "plant_page.h"

namespace vk::plant {

namespace {

using Status = QHttpServerResponder::StatusCode;

}  // namespace

PlantHttp::PlantHttp(std::function<std::string()> answer, service::HttpLimits limits)
    : answer_(std::move(answer)), limits_(limits) {
  const QByteArray page(kPlantPage);
  // The hashes come from the same bytes that "/" serves, so the browser runs this inline script
  // and style and blocks others.
  page_policy_ = "default-src 'none'; script-src " +
                 service::InlineHash(page, "<script>", "</script>") + "; style-src " +
                 service::InlineHash(page, "<style>", "</style>") +
                 "; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
                 "frame-ancestors 'none'";
}

bool PlantHttp::Listen(const program::ListenAddress& address, std::string& error) {
  auto* server = new service::LimitedTcpServer(limits_, this);
  QHostAddress host(QString::fromStdString(address.host));
  if (!server->listen(host, address.port)) {
    error = "cannot listen on " + address.host + ":" + std::to_string(address.port) + ": " +
            server->errorString().toStdString();
    // The server is a child of this object and would stay until its destruction; its error text
    // has to be read before this.
    delete server;
    return false;
  }
  bind(server);
  tcp_ = server;
  const bool v6 = host.protocol() == QAbstractSocket::IPv6Protocol;
  url_ = "http://" + (v6 ? "[" + address.host + "]" : address.host) + ":" +
         std::to_string(server->serverPort()) + "/";
  return true;
}

bool PlantHttp::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  if (tcp_ != nullptr) tcp_->RequestComplete(socket);
  QHttpServerResponder responder = makeResponder(request, socket);
  const QByteArray text = "text/plain; charset=utf-8";
  if (request.method() != QHttpServerRequest::Method::Get) {
    responder.write("only GET is answered here\n",
                    {{"Content-Type", text}, {"Allow", "GET"}, {"Cache-Control", "no-store"}},
                    Status::MethodNotAllowed);
    return true;
  }
  const QString path = request.url().path();
  if (path == "/plant") {
    responder.write(QByteArray::fromStdString(answer_() + "\n"),
                    {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                    Status::Ok);
  } else if (path == "/") {
    responder.write(QByteArray(kPlantPage),
                    {{"Content-Type", "text/html; charset=utf-8"},
                     {"Cache-Control", "no-store"},
                     {"Content-Security-Policy", page_policy_},
                     {"X-Content-Type-Options", "nosniff"},
                     {"Referrer-Policy", "no-referrer"}},
                    Status::Ok);
  } else {
    responder.write("not found; try / or /plant\n",
                    {{"Content-Type", text}, {"Cache-Control", "no-store"}}, Status::NotFound);
  }
  // Errors are answered here too, so true keeps the base from calling missingHandler.
  return true;
}

void PlantHttp::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
  makeResponder(request, socket)
      .write("not found\n", {{"Content-Type", "text/plain; charset=utf-8"}}, Status::NotFound);
}

}  // namespace vk::plant
