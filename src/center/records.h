// The records that cross the wire to the center, and the stored session.
//
// Fields are in wire order; `visit` names each with its JSON key (see
// jsoncodec.h for the reading and writing rules). Records are values: they are
// replaced whole, never edited in place, once published to other tasks.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "center/jsoncodec.h"

namespace kestrune {

// The account part of a Session. exchangeForCenterSession fills ID, Name and Username and leaves
// Email empty.
struct SessionAccount {
  int64_t ID = 0;
  std::string Name, Username, Email;
  template <class V>
  void visit(V& v) {
    v("id", ID);
    v("name", Name);
    v("username", Username);
    v("email", Email);
  }
};

// The signed-in session as session.json holds it: exchangeForCenterSession builds it, saveSession
// writes it and loadSession reads it back. The keys in `visit` are therefore a file format too,
// and renaming one breaks with files already stored. Token and WrenlyAPIKey are credentials, so
// keep the record out of logs.
struct Session {
  std::string Center;
  // forgetRejectedSessionFile compares this with the rejected token to tell whether another
  // sign-in has replaced the file since.
  std::string Token;
  std::string WrenlyAPIKey;
  SessionAccount Account;
  template <class V>
  void visit(V& v) {
    v("center", Center);
    v("token", Token);
    // The one field here marked kOmitEmpty: a session without this key is written without the
    // entry, not with an empty string.
    v("wrenly_api_key", WrenlyAPIKey, kOmitEmpty);
    v("account", Account);
  }
};

// Declared before Node because Node holds it in a std::optional, which needs the complete type.
struct NodeDetail {
  std::string Phase;
  // Optional so that no progress given and a progress of 0 stay apart.
  std::optional<int64_t> Progress;
  std::string Error;
  // Raw JSON, null until set. Its shape is not fixed here, so a reader must test the type before
  // using it, as strOf does for account values.
  Json Target;
  template <class V>
  void visit(V& v) {
    v("phase", Phase);
    v("progress", Progress);
    v("error", Error);
    v("target", Target);
  }
};

// One node, listed in State and PublicInfo alike, so a field added here changes the wire form of
// both. A new field needs its member and its line in `visit`; with the member alone it would
// compile but not be read or written.
struct Node {
  std::string NodeID, Name, State, GPU;
  int64_t GPUMemMiB = 0;
  double RamGiB = 0;
  std::string OS, Arch, Engine, EngineVersion, Quant;
  // LastHeartbeat is in unix seconds. A default-built node has 0 there and so counts as offline in
  // Alive.
  int64_t Context = 0, Slots = 0, Inflight = 0, LastHeartbeat = 0, RegisteredAt = 0;
  std::string LastIP, PublicModel;
  std::optional<NodeDetail> StateDetail;
  std::string ModelVersion, EngineDir;
  // Optional, so an unknown figure is not mistaken for a full disk at 0.
  std::optional<double> DiskFreeGiB;
  int64_t DebugUntil = 0;
  bool DebugOpen = false;
  // Overrides the heartbeat in Alive: a stopped node is offline even if it reported a second ago.
  bool Stopped = false;
  template <class V>
  void visit(V& v) {
    v("node_id", NodeID);
    v("name", Name);
    v("state", State);
    v("gpu", GPU);
    v("gpu_mem_mib", GPUMemMiB);
    v("ram_gib", RamGiB);
    v("os", OS);
    v("arch", Arch);
    v("engine", Engine);
    v("engine_version", EngineVersion);
    v("quant", Quant);
    v("context", Context);
    v("slots", Slots);
    v("inflight", Inflight);
    v("last_heartbeat", LastHeartbeat);
    v("registered_at", RegisteredAt);
    v("last_ip", LastIP);
    v("public_model", PublicModel);
    v("state_detail", StateDetail);
    v("model_version", ModelVersion);
    v("engine_dir", EngineDir);
    v("disk_free_gib", DiskFreeGiB);
    v("debug_until", DebugUntil);
    v("debug_open", DebugOpen);
    v("stopped", Stopped);
  }
};

// A node is online when it is not stopped and its last heartbeat is at most
// 90 seconds old at `now` (unix seconds). A heartbeat in the future counts.
bool Alive(const Node& n, int64_t now);
// Takes `now` from this machine's clock, so a wrong clock shifts the answer: one running 100
// seconds ahead makes a node that has just reported look 100 seconds old, hence offline. Use the
// other overload to judge many nodes against the same instant.
bool Alive(const Node& n);

struct Key {
  int64_t ID = 0;
  std::string Kind, Name, Prefix;
  int64_t CreatedAt = 0;
  // Optional, unlike CreatedAt: a time that was not given stays distinct from time 0, so test for
  // a value, not for nonzero.
  std::optional<int64_t> RevokedAt, LastUsedAt;
  std::string Role;
  template <class V>
  void visit(V& v) {
    v("id", ID);
    v("kind", Kind);
    v("name", Name);
    v("prefix", Prefix);
    v("created_at", CreatedAt);
    v("revoked_at", RevokedAt);
    v("last_used_at", LastUsedAt);
    v("role", Role);
  }
};

// The check sees a throw behind the JSON value's default constructor, which
// is noexcept and makes a null without allocating.
struct State {   // NOLINT(bugprone-exception-escape): Json() is noexcept, no allocation
  Json Account;  // a map of text to any JSON value; null when absent
  List<Node> Nodes;
  List<Key> Keys;
  std::string PublicBase, InstallURL, Model, Token;
  template <class V>
  void visit(V& v) {
    v("account", Account);
    v("nodes", Nodes);
    v("keys", Keys);
    v("public_base", PublicBase);
    v("install_url", InstallURL);
    v("model", Model);
    v("token", Token);
  }
};

// The text of an account-map value; empty for anything that is not text.
std::string strOf(const Json& account, const std::string& key);

struct NewKey {
  // Inside this struct the name means this string and hides the record type above; write
  // kestrune::Key to reach that type here.
  std::string Key;
  int64_t KeyID = 0;
  std::string Kind, Warn;
  template <class V>
  void visit(V& v) {
    v("key", Key);
    v("key_id", KeyID);
    v("kind", Kind);
    v("warn", Warn);
  }
};

struct ClaimResult {
  List<std::string> Codes;
  int64_t TTL = 0;
  std::string InstallURL;
  template <class V>
  void visit(V& v) {
    v("codes", Codes);
    v("ttl", TTL);
    v("install_url", InstallURL);
  }
};

struct RedeemResult {
  std::string CenterHost, API, SupplyKey, FRPToken, Image, Model;
  int64_t Context = 0;
  std::string PublicModel;
  template <class V>
  void visit(V& v) {
    v("center_host", CenterHost);
    v("api", API);
    v("supply_key", SupplyKey);
    v("frp_token", FRPToken);
    v("image", Image);
    v("model", Model);
    v("context", Context);
    v("public_model", PublicModel);
  }
};

// TotalQuota and TodayQuota are integers, while Quota in the day, hour and node rows is a double.
// A sum over rows may thus carry a fraction and should not be compared with these for equality.
struct EarningsSummary {
  int64_t TotalQuota = 0;
  double TotalYuan = 0;
  int64_t Calls = 0, Tokens = 0, TokensIn = 0, TokensOut = 0, NodeCount = 0;
  double EstimatedRatio = 0, TodayYuan = 0;
  int64_t TodayQuota = 0;
  double Last7Yuan = 0;
  template <class V>
  void visit(V& v) {
    v("total_quota", TotalQuota);
    v("total_yuan", TotalYuan);
    v("calls", Calls);
    v("tokens", Tokens);
    v("tokens_in", TokensIn);
    v("tokens_out", TokensOut);
    v("node_count", NodeCount);
    v("estimated_ratio", EstimatedRatio);
    v("today_yuan", TodayYuan);
    v("today_quota", TodayQuota);
    v("last7_yuan", Last7Yuan);
  }
};

// A row of Earnings::ByDay and also the type of EarningsReport::BestDay. Day is plain text that is
// not parsed or checked here.
struct EarningsDay {
  std::string Day;
  double Quota = 0, Yuan = 0;
  int64_t Calls = 0, Tokens = 0;
  template <class V>
  void visit(V& v) {
    v("day", Day);
    v("quota", Quota);
    v("yuan", Yuan);
    v("calls", Calls);
    v("tokens", Tokens);
  }
};

// Repeats the figures of EarningsDay with its own label and an extra integer Ts. The two types are
// unrelated, so a figure added to one must be added to the other by hand.
struct EarningsHour {
  std::string Hour;
  int64_t Ts = 0;
  double Quota = 0, Yuan = 0;
  int64_t Calls = 0, Tokens = 0;
  template <class V>
  void visit(V& v) {
    v("hour", Hour);
    v("ts", Ts);
    v("quota", Quota);
    v("yuan", Yuan);
    v("calls", Calls);
    v("tokens", Tokens);
  }
};

struct EarningsReport {
  std::string Granularity;
  int64_t Days = 0, Hours = 0, ActiveDays = 0;
  double AvgDayYuan = 0;
  // An unset optional says there is no best row, which a zeroed row could not; check before
  // reading. std::optional needs complete types, so both row types must stay declared above.
  std::optional<EarningsDay> BestDay;
  std::optional<EarningsHour> BestHour;
  template <class V>
  void visit(V& v) {
    v("granularity", Granularity);
    v("days", Days);
    v("hours", Hours);
    v("active_days", ActiveDays);
    v("avg_day_yuan", AvgDayYuan);
    v("best_day", BestDay);
    v("best_hour", BestHour);
  }
};

struct EarningsNode {
  std::string NodeID, Name;
  double Quota = 0, Yuan = 0;
  int64_t Calls = 0, Tokens = 0;
  // PublicMod travels under the key public_model, the same key Node uses for its PublicModel; the
  // differing member name does not show on the wire.
  std::string Model, Quant, State, PublicMod;
  template <class V>
  void visit(V& v) {
    v("node_id", NodeID);
    v("name", Name);
    v("quota", Quota);
    v("yuan", Yuan);
    v("calls", Calls);
    v("tokens", Tokens);
    v("model", Model);
    v("quant", Quant);
    v("state", State);
    v("public_model", PublicMod);
  }
};

struct PriceRow {
  std::string Model, Quant, Kind;
  // The keys give the bases: the first two are prices per m, the third is a price per call, so the
  // three cannot simply be added.
  double InYuanM = 0, OutYuanM = 0, PerCallY = 0;
  template <class V>
  void visit(V& v) {
    v("model", Model);
    v("quant", Quant);
    v("kind", Kind);
    v("in_yuan_per_m", InYuanM);
    v("out_yuan_per_m", OutYuanM);
    v("per_call_yuan", PerCallY);
  }
};

// One summary, its breakdown by day, hour and node, and the price rows. Nothing here checks that
// the parts add up to the summary.
struct Earnings {
  EarningsSummary Summary;
  List<EarningsDay> ByDay;
  List<EarningsHour> ByHour;
  // Needs two checks on the way to a best day: the report may be unset, and so may BestDay inside
  // it.
  std::optional<EarningsReport> Report;
  List<EarningsNode> ByNode;
  List<PriceRow> Prices;
  template <class V>
  void visit(V& v) {
    v("summary", Summary);
    v("by_day", ByDay);
    v("by_hour", ByHour);
    v("report", Report);
    v("by_node", ByNode);
    v("prices", Prices);
  }
};

struct PublicInfo {
  int64_t OnlineNodes = 0, TotalNodes = 0, TokensServed = 0, Requests = 0;
  List<Node> Nodes;
  template <class V>
  void visit(V& v) {
    v("online_nodes", OnlineNodes);
    v("total_nodes", TotalNodes);
    v("tokens_served", TokensServed);
    v("requests", Requests);
    v("nodes", Nodes);
  }
};

// Serves both lists of Usage, so it has room for an account and a node; a default-built row has
// AccountID 0 and an empty NodeID.
struct UsageRow {
  int64_t AccountID = 0;
  std::string NodeID, Name;
  int64_t Requests = 0, PromptTokens = 0, CompletionTokens = 0, TotalTokens = 0;
  double AvgLatencyMs = 0;
  int64_t Errors = 0;
  template <class V>
  void visit(V& v) {
    v("account_id", AccountID);
    v("node_id", NodeID);
    v("name", Name);
    v("requests", Requests);
    v("prompt_tokens", PromptTokens);
    v("completion_tokens", CompletionTokens);
    v("total_tokens", TotalTokens);
    v("avg_latency_ms", AvgLatencyMs);
    v("errors", Errors);
  }
};

struct Usage {
  List<UsageRow> ByAccount, ByNode;
  template <class V>
  void visit(V& v) {
    v("by_account", ByAccount);
    v("by_node", ByNode);
  }
};

struct ClientLatest {
  std::string Version, URL, Platform;
  // An unset map stays distinct from one that is present but empty. Look entries up with find,
  // since operator[] on a std::map inserts an empty string for a missing key.
  std::optional<std::map<std::string, std::string>> URLs, Versions;
  std::string Notes;
  bool Mandatory = false;
  template <class V>
  void visit(V& v) {
    v("version", Version);
    v("url", URL);
    v("platform", Platform);
    v("urls", URLs);
    v("versions", Versions);
    v("notes", Notes);
    v("mandatory", Mandatory);
  }
};

// Reply of the session exchange (POST /api/session).
struct SessionExchange {
  // exchangeForCenterSession fails when this is empty, even though the call itself succeeded.
  std::string Token;
  int64_t AccountID = 0;
  // When Name is empty, exchangeForCenterSession uses the caller's nickname instead.
  std::string Name, Username, Message;
  template <class V>
  void visit(V& v) {
    v("token", Token);
    v("account_id", AccountID);
    v("name", Name);
    v("username", Username);
    v("message", Message);
  }
};

}  // namespace kestrune
