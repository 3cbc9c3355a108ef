#include "install/creds.h"

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "center/api.h"
#include "center/state.h"
#include "install/creds_file.h"
#include "os/base/textfmt.h"
#include "os/os.h"

namespace kestrune {

namespace {

struct Line {
  const char* key;
  std::string value;
};

std::vector<Line> credsLines(const RedeemResult& r, const std::string& deviceName,
                             const std::string& hostName, const CredsOverrides& over) {
  std::string ctx;
  if (over.context != 0)
    ctx = std::to_string(over.context);
  else if (r.Context != 0)
    ctx = std::to_string(r.Context);
  return {
      {"KESTRUNE_CENTER_HOST", r.CenterHost},
      {"KESTRUNE_API", r.API},
      {"KESTRUNE_SUPPLY_KEY", r.SupplyKey},
      {"KESTRUNE_FRP_TOKEN", r.FRPToken},
      {"KESTRUNE_IMAGE", r.Image},
      {"KESTRUNE_QUANT", over.model.empty() ? r.Model : over.model},
      {"KESTRUNE_CONTEXT", ctx},
      {"KESTRUNE_NODE_NAME", deviceName.empty() ? hostName : deviceName},
  };
}

// The credentials files of this process that still exist, in fixed slots so
// that a signal handler can remove them (no allocation, no locks). A slot is
// free (0), being filled (1) or holds a path (2).
struct PendingSlot {
  std::atomic<int> state{0};
  char path[4096]{};
};
constexpr int kPendingSlots = 16;
PendingSlot gPending[kPendingSlots];

void rememberPending(const std::string& path) {
  if (path.size() >= sizeof gPending[0].path) return;
  for (auto& slot : gPending) {
    int free = 0;
    if (!slot.state.compare_exchange_strong(free, 1)) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.state.store(2);
    return;
  }
}

void forgetPending(const std::string& path) {
  for (auto& slot : gPending) {
    int held = 2;
    if (slot.state.load() == 2 && path == slot.path &&
        slot.state.compare_exchange_strong(held, 1)) {
      slot.path[0] = '\0';
      slot.state.store(0);
    }
  }
}

}  // namespace

void removePendingCreds() {
  for (auto& slot : gPending)
    if (slot.state.load() == 2) removeSecretFileNow(slot.path);
}

std::string localHostName(Os& os) { return os.hostName().value_or(""); }

std::string credsText(const RedeemResult& r, const std::string& deviceName,
                      const std::string& hostName, const CredsOverrides& over) {
  std::string t;
  for (const auto& l : credsLines(r, deviceName, hostName, over))
    t += fmt::format("{}={}\n", l.key, l.value);
  return t;
}

Result<CredsFile> writeCreds(Os& os, const RedeemResult& r, const std::string& deviceName,
                             const std::vector<std::string>& dirs, const CredsOverrides& over) {
  // A line break inside a value would add lines of its own choosing (say a
  // second KESTRUNE_IMAGE) to a file that root reads: refuse it.
  std::string host = localHostName(os);
  for (const auto& l : credsLines(r, deviceName, host, over))
    if (l.value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
      return fail(fmt::format("{} 含有换行或空字符，不能写进凭据文件", l.key));

  std::vector<std::string> places = dirs;
  if (places.empty()) places = {stateDir(os), os.tempDir()};
  std::string err = "没有可写的位置";
  std::string text = credsText(r, deviceName, host, over);
  for (const auto& d : places) {
    SecretFile f = createSecretFile(os, d, text);
    if (f.created && f.error.empty()) {
      CredsFile out;
      out.path = f.path;
      rememberPending(f.path);
      out.cleanup = [&os, path = f.path] {
        removeSecretFile(os, path);
        forgetPending(path);
      };
      return out;
    }
    // A file that could not be written is gone again; nothing else is tried.
    if (f.created) return fail(f.error);
    err = f.error;
  }
  return fail(err);
}

Status checkBeforeRedeem(Os& os, const std::string& deviceName,
                         const std::function<Status()>& elevation) {
  if (auto s = stateDirFitForRun(os, stateDir(os)); !s) return s;
  std::string name = deviceName.empty() ? localHostName(os) : deviceName;
  if (name.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    return fail("设备名含有换行或空字符，换一个名字再装");
  if (elevation) return elevation();
  return platformElevationReady(os);
}

std::expected<Redeemed, RedeemFailure> redeemClaim(
    Os& os, const std::string& center, std::string_view code, const std::string& deviceName,
    const RedeemTexts& texts, const std::function<void(const RedeemResult&)>& afterRedeem,
    const std::function<Status()>& elevation, const CredsOverrides& over) {
  std::string c = trimSpace(code);
  if (c.empty()) return std::unexpected(RedeemFailure{RedeemStage::EmptyCode, {}, texts.emptyCode});
  // A code is spent by the redeem: a run that cannot start must not get that far.
  if (auto s = checkBeforeRedeem(os, deviceName, elevation); !s)
    return std::unexpected(RedeemFailure{RedeemStage::Check, s.error().kind, s.error().msg});
  Client client = NewClient(CenterBase(center), os);
  // The center registers the device under the name it is given.
  auto res = client.Redeem(c, deviceName.empty() ? localHostName(os) : deviceName);
  if (!res)
    return std::unexpected(
        RedeemFailure{RedeemStage::Redeem, {}, texts.redeemPrefix + res.error().msg});
  if (afterRedeem) afterRedeem(*res);
  auto f = writeCreds(os, *res, deviceName, {}, over);
  if (!f)
    return std::unexpected(
        RedeemFailure{RedeemStage::Creds, {}, texts.credsPrefix + f.error().msg});
  return Redeemed{std::move(*res), std::move(*f)};
}

}  // namespace kestrune
