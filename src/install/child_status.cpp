/*
 * Maps a spawn result to success or one error, testing the causes in a fixed order so that the
 * first match decides the kind and the message.
 */
#include "install/child_status.h"

#include <fmt/format.h>

namespace kestrune {

ChildStatus childStatusOf(const SpawnResult& r, std::chrono::milliseconds timeout) {
  auto other = [](std::string msg) {
    return std::unexpected(ChildError{ChildError::Kind::Other, 0, std::move(msg)});
  };
  if (!r.started) return other(r.startError);
  // Tested before the signal, so a run ended at the limit counts as a timeout even if signaled is
  // set too. Seconds are cut, not rounded: 1500 ms shows as 1.
  if (r.timedOut)
    return other(fmt::format("超过 {} 秒仍未结束，已终止",
                             std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  if (r.signaled)
    return std::unexpected(
        ChildError{ChildError::Kind::Signaled, -1, fmt::format("signal: {}", r.signalName)});
  if (!r.startError.empty()) return other(r.startError);
  if (r.exitCode != 0)
    return std::unexpected(ChildError{ChildError::Kind::Exited, r.exitCode,
                                      fmt::format("exit status {}", r.exitCode)});
  return {};
}

}  // namespace kestrune
