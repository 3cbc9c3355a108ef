// The agent's checkup endpoints: start a run of the process-wide checkup
// record, and report it with the disk choices.
#include <cstdio>

#include <fmt/format.h>
#include <httplib.h>

#include "agent/agent_handlers.h"

namespace kestrune {

agentCheckup& processCheckup() {
  static agentCheckup* ck = new agentCheckup();  // lives as long as the run tasks may
  return *ck;
}

void hCheckupStart(agentState& st, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return writeError(res, "method");
  agentCheckup* ck = &st.checkup();
  if (!ck->begin()) return writeJSON(res, Json{{"already", true}, {"ok", true}});
  CheckupProbes probes = st.checkupProbes();
  st.go([ck, probes = std::move(probes)] { ck->run(probes); });
  writeJSON(res, Json{{"ok", true}});
}

void hCheckupStatus(agentState& st, const httplib::Request&, httplib::Response& res) {
  agentCheckup* ck = &st.checkup();
  // The record's lock covers the whole answer, the disk survey included.
  std::lock_guard lk(ck->mu);
  auto disks = diskOptions(st.os());
  Json jd = nullptr;
  if (disks) {
    jd = Json::array();
    for (const auto& d : *disks) jd.push_back(toJson(d));
  } else {
    std::string line = fmt::format("[checkup] diskOptions 失败: {}\n", disks.error().msg);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  Json items = Json::array();
  for (const auto& it : ck->items) items.push_back(toJson(it));
  writeJSON(res, Json{{"disks", std::move(jd)},
                      {"items", std::move(items)},
                      {"ok", true},
                      {"running", ck->running},
                      {"started", ck->started},
                      {"verdict", ck->verdict},
                      {"verdict_text", ck->verdictText}});
}

}  // namespace kestrune
