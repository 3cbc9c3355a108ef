/*
 * Puts an HTTP server on the loopback interface in front of DevCenter: a request is copied into a
 * SimRequest, the center answers it, and the SimReply is copied back. The constructor sets up
 * routes and limits; start binds on the caller's thread, so a taken port comes back as an error,
 * and only then launches the listening thread. Stopping ends the loop first and joins that thread
 * afterwards. The center is held by reference and must outlive the server.
 */
#include "server.h"

#include <chrono>

#include <sys/socket.h>

#include <httplib.h>

namespace kestrune::devcenter {

DevServer::DevServer(DevCenter& center)
    : center_(center), srv_(std::make_unique<httplib::Server>()) {
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    if (int ms = center_.options().slowMs; ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    SimRequest sr;
    sr.method = req.method;
    sr.path = req.path;
    for (const auto& [k, v] : req.params) sr.query.emplace(k, v);  // the first value wins
    sr.body = req.body;
    sr.authorization = req.get_header_value("Authorization");
    sr.host = req.get_header_value("Host");
    SimReply r = center_.handle(sr);
    res.status = r.status;
    if (!r.location.empty()) res.set_header("Location", r.location);
    res.set_content(r.body, r.contentType.c_str());
  };
  srv_->Get(".*", serve);
  srv_->Post(".*", serve);
  srv_->Put(".*", serve);
  srv_->Delete(".*", serve);
  srv_->Patch(".*", serve);
  srv_->Options(".*", serve);
  // Bodies over 1 MiB (1 << 20 = 1,048,576 bytes) are refused by httplib itself and get their body
  // from the error handler below.
  srv_->set_payload_max_length(1 << 20);
  // SO_REUSEADDR only: httplib's default SO_REUSEPORT would let a second
  // simulator share the port, and each would reject the other's tokens.
  srv_->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Errors httplib produces itself (an oversized or unreadable request) get the
  // center's error shape too.
  srv_->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&,
                                                                  httplib::Response& res) {
    // The center's own error replies arrive here with a body and must pass through unchanged.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    SimReply r = centerError(res.status, "请求无法处理（HTTP " + std::to_string(res.status) + "）");
    res.set_content(r.body, r.contentType.c_str());
    return httplib::Server::HandlerResponse::Handled;
  }));
}

DevServer::~DevServer() { stop(); }

Result<int> DevServer::start(int port) {
  if (port == 0) {
    port_ = srv_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return fail("没法在 127.0.0.1 上挑到空闲端口");
  } else {
    if (!srv_->bind_to_port("127.0.0.1", port))
      return fail("端口 " + std::to_string(port) + " 被占用或无法监听（换一个：--port 0 随便挑）");
    port_ = port;
  }
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  // Waits at most 1000 × 2 ms, about two seconds, for the loop to report running; the port is
  // returned even when that time runs out.
  for (int i = 0; i < 1000 && !srv_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return port_;
}

void DevServer::wait() {
  if (thread_.joinable()) thread_.join();
}

void DevServer::stop() {
  srv_->stop();
  wait();
}

std::string DevServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace kestrune::devcenter
