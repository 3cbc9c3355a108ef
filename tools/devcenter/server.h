// The simulated platform behind cpp-httplib on 127.0.0.1.
//
// Every method and path goes to `DevCenter::handle` (it does its own routing,
// so unknown paths and wrong methods get the center's error shape); `--slow`
// is applied here, on the request's own thread. httplib serves requests on a
// pool of threads; DevCenter is safe for that.
#pragma once

#include <memory>
#include <thread>

#include "devcenter.h"

namespace httplib {
class Server;
}

namespace kestrune::devcenter {

class DevServer {
 public:
  explicit DevServer(DevCenter& center);
  ~DevServer();  // stops
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds 127.0.0.1:`port` (0: a free port) and serves on a background
  // thread. Returns the bound port, or an error text.
  Result<int> start(int port);
  // Blocks until the server has stopped.
  void wait();
  // Stops serving; safe to call more than once and from any thread.
  void stop();

  std::string url() const;

 private:
  DevCenter& center_;
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace kestrune::devcenter
