// How a child run ended, as the installer's callers tell the cases apart
// (the exit status of the installer is part of the command line's outcome).
#pragma once

#include <expected>
#include <string>

#include "os/os.h"

namespace kestrune {

// Why a child run failed. `exitStatus` is meaningful for Exited.
struct ChildError {
  enum class Kind { Other, Exited, Signaled };
  Kind kind = Kind::Other;
  int exitStatus = 0;
  std::string msg;  // "exit status N", "signal: …", or why it could not start or was ended
  const std::string& message() const { return msg; }
};
using ChildStatus = std::expected<void, ChildError>;

// The spawner's result as a status: success for exit status 0; "exit status
// N"; "signal: <name>"; the start error; or, killed at the limit,
// "超过 N 秒仍未结束，已终止" with the limit's whole seconds.
ChildStatus childStatusOf(const SpawnResult& r, std::chrono::milliseconds timeout);

}  // namespace kestrune
