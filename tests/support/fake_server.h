// Loopback stand-ins for the center and the account center.
//
// FakeServer is a cpp-httplib server on 127.0.0.1, port 0, whose handlers are
// set per test (thread-safe, also while it runs) and which records every
// request. RawServer speaks raw TCP for the faults an HTTP library will not
// produce: a reset connection, a truncated reply, silence.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace kestrune::testing {

struct Recorded {
  std::string method, path, body;  // path includes the query string
  std::multimap<std::string, std::string> headers;
  std::chrono::steady_clock::time_point at;
  std::string header(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> headers;
};

// A JSON reply; `Reply` with a status and a body.
Reply json(const std::string& body, int status = 200);

class FakeServer {
 public:
  using Handler = std::function<Reply(const httplib::Request&)>;

  FakeServer();
  explicit FakeServer(int port);  // a fixed port (e.g. one that refused a moment ago)
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

  // Exact method and path (without the query string). Unmatched: 404, empty body.
  void on(const std::string& method, const std::string& path, Handler h);
  void onJson(const std::string& method, const std::string& path, const std::string& body,
              int status = 200);
  // Handler for every path that starts with `prefix`, tried after exact paths.
  void onPrefix(const std::string& method, const std::string& prefix, Handler h);

  std::vector<Recorded> requests() const;
  size_t count(const std::string& path) const;
  void clearRequests();

  void stop();

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Handler> exact_;
  std::vector<std::pair<std::string, Handler>> prefix_;
  std::vector<Recorded> log_;
};

class RawServer {
 public:
  // Called for each accepted connection with its socket; the server closes it afterwards.
  using Behaviour = std::function<void(int fd)>;

  explicit RawServer(Behaviour b);
  ~RawServer();
  int port() const { return port_; }
  std::string url() const;
  int connections() const { return connections_.load(); }

  // Ready-made behaviours.
  static Behaviour resetAtOnce();                        // RST without a reply
  static Behaviour closeSilently();                      // FIN without a reply (EOF)
  static Behaviour truncated(const std::string& head);   // headers, part of the body, close
  static Behaviour silent(std::chrono::milliseconds d);  // read, say nothing for d

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;  // one per connection, so a silent one blocks no other
  Behaviour behaviour_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
int closedPort();

}  // namespace kestrune::testing
