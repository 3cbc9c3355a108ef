// Which desktop notifications the account's events give, and never twice for
// one event. Pure: fed observations, it answers with the notices to send;
// sending them (D-Bus) is the caller's.
//
// Events:
// - an install or uninstall run ended (its outcome and reason); a run that
//   had already ended when watching began is not news;
// - a device of the account has had no heartbeat for `offlineAfter` beyond
//   the 90 s that make it offline, and later when it is back;
// - a device enters a failed state (failed, update_failed, disk_full).
// The devices of the first list seen are the baseline: what they already are
// then is not announced. Device events are judged only on a fresh list (one
// fetched within `staleAfter`): a list that stopped updating because this
// computer lost its network would otherwise call every device offline.
// Signed out nothing is announced and the device baseline starts again at
// the next sign-in; with notifications off the events are followed but not
// announced, so turning them on does not replay old ones.
//
// Thread-safety: none; one owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "center/records.h"

namespace kestrune {

struct Notice {
  std::string summary;
  std::string body;
  bool operator==(const Notice&) const = default;
};

// The runner as one observation sees it.
struct RunView {
  uint64_t generation = 0;  // a new run, a new number
  bool running = false, done = false, ok = false;
  bool uninstall = false;
  bool canceled = false;   // the user dismissed the administrator dialog
  std::string reason;      // why it failed
  std::string envOnly;     // installed without a runnable model: why
  std::string needReboot;  // paused for a restart: why
};

struct Observation {
  bool signedIn = false;
  bool enabled = true;  // the notifications setting
  int64_t nowUnix = 0;
  // The account's devices and when they were fetched (unix seconds); none
  // while no list has come for this session.
  std::optional<std::vector<Node>> nodes;
  int64_t nodesAtUnix = 0;
  RunView run;
};

class NoticeTracker {
 public:
  explicit NoticeTracker(std::chrono::seconds offlineAfter = std::chrono::minutes(5),
                         std::chrono::seconds staleAfter = std::chrono::minutes(3))
      : offlineAfter_(offlineAfter.count()), staleAfter_(staleAfter.count()) {}

  std::vector<Notice> observe(const Observation& o);

 private:
  struct Seen {
    bool offline = false;  // long offline, as last seen
    bool said = false;     // and that was announced (only then is its return news)
    bool failed = false;
  };
  void runNotice(const Observation& o, std::vector<Notice>& out);
  void nodeNotices(const Observation& o, std::vector<Notice>& out);

  int64_t offlineAfter_, staleAfter_;
  bool first_ = true;
  uint64_t announcedRun_ = 0;
  bool haveBaseline_ = false;
  std::map<std::string, Seen> nodes_;
};

// The notice of an ended run (what the install page's outcome says, shortly).
Notice runEndedNotice(const RunView& r);
// Whether a device state word is one of the failed states.
bool failedState(const std::string& state);

}  // namespace kestrune
