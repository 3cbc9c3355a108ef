// Child processes: spawn an argument vector (never a shell string), hand it
// chosen descriptors, optionally capture its standard error, wait with a time
// limit, and report how it ended.
//
// Thread-safety: each call is independent; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace kestrune {

// Why a child run failed. `exitStatus` is meaningful for Exited.
struct ChildError {
  enum class Kind { Other, Exited, Signaled };
  Kind kind = Kind::Other;
  int exitStatus = 0;
  std::string msg;  // "exit status N", "signal: N", or why it could not start
  const std::string& message() const { return msg; }
};
using ChildStatus = std::expected<void, ChildError>;

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no "/"
  // -1: inherit this process's descriptor; otherwise dup'ed onto 0, 1 or 2.
  int inFd = -1, outFd = -1, errFd = -1;
  bool captureErr = false;  // standard error goes to a pipe collected into `captured`
  int timeoutSeconds = 0;   // 0: none; when exceeded the child is killed
};

struct ChildRun {
  ChildStatus status;    // success: exit status 0
  std::string captured;  // standard error when captureErr
};

// Runs the child to its end (blocking).
ChildRun runChild(const ChildSpec& job);

// The executable `name` would run as from PATH; empty when not found.
std::string findOnPath(const std::string& name);

}  // namespace kestrune
