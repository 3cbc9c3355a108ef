/*
 * Judges node liveness and reads text out of account maps, giving empty text for unsuitable input.
 */
#include "center/records.h"

#include <chrono>

namespace kestrune {

bool Alive(const Node& n, int64_t now) {
  // A heartbeat of 0 fails whatever `now` is; at `now` 1000, 910 passes and 909 fails.
  return !n.Stopped && n.LastHeartbeat > 0 && now - n.LastHeartbeat <= 90;
}

bool Alive(const Node& n) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return Alive(n, now);
}

std::string strOf(const Json& account, const std::string& key) {
  if (!account.is_object()) return "";
  auto it = account.find(key);
  if (it == account.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace kestrune
