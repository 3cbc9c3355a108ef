// A stand-in for the container engine's Unix socket: a server in a folder of
// its own that reads each request and answers it with the bytes the test
// chose, in pieces and with pauses if asked, or not at all.
//
// Thread-safety: set the answer before the code under test connects; the
// server runs on its own thread and answers one connection after the other.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::testing {

class StandInEngine {
 public:
  struct Answer {
    std::string bytes;                   // sent as they stand (a whole HTTP response, or garbage)
    size_t piece = 0;                    // send in pieces of this size (0: at once)
    std::chrono::milliseconds pause{0};  // before each piece
    bool hold = false;    // keep the connection open afterwards (until the peer closes)
    bool silent = false;  // accept, read, and never answer
  };

  // Listens on `<fresh temp folder>/docker.sock`.
  StandInEngine();
  ~StandInEngine();
  StandInEngine(const StandInEngine&) = delete;
  StandInEngine& operator=(const StandInEngine&) = delete;

  const std::string& socketPath() const { return path_; }
  void answer(Answer a);
  // The requests read so far, each up to its empty line.
  std::vector<std::string> requests() const;

  // A whole HTTP/1.1 response with a Content-Length or chunked body.
  static std::string reply(int status, const std::string& body, bool chunked = false);

 private:
  void serve();
  void handle(int fd);

  std::string dir_, path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Answer answer_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace kestrune::testing
