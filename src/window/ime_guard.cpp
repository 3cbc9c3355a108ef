// The input-method guard around the sign-in fields.
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "os/os.h"
#include "window/ime.h"

namespace kestrune {

namespace {

std::mutex imeMu;  // the IME lock: serialises switch and restore
ImeGuardState imeState;

void engageStep() {
  ImePlatform& p = imePlatform();
  std::string cur = p.current ? p.current() : "";
  if (cur.empty() || cur == "com.apple.keylayout.ABC" || cur == "com.apple.keylayout.US") return;
  int st = p.select ? p.select("com.apple.keylayout.ABC") : -1;
  if (st != 0) {
    imeDebug(fmt::format("切 ABC 失败（当前 {}）", cur));
    return;
  }
  imeState.saved = cur;
  imeState.switched = true;
  imeDebug(fmt::format("切到 ABC（之前是 {}）", cur));
}

void restoreStep() {
  if (!imeState.switched || imeState.saved.empty()) return;
  ImePlatform& p = imePlatform();
  int st = p.select ? p.select(imeState.saved) : -1;
  if (st != 0) {
    imeDebug(fmt::format("恢复输入源失败（{}，st={}）：macOS 可能拒绝程序化选择输入法",
                         imeState.saved, st));
  } else {
    imeDebug(fmt::format("恢复输入源 {}", imeState.saved));
  }
  imeState.switched = false;
  imeState.saved.clear();
}

void post(void (*step)()) {
  ImePlatform& p = imePlatform();
  auto job = [step] {
    std::lock_guard<std::mutex> l(imeMu);
    step();
  };
  if (p.runOnMain) {
    p.runOnMain(job);
  } else {
    job();
  }
}

}  // namespace

ImePlatform& imePlatform() {
  static ImePlatform p = systemImePlatform();
  return p;
}

ImeGuardState imeGuardState() {
  std::lock_guard<std::mutex> l(imeMu);
  return imeState;
}

void resetImeGuard() {
  std::lock_guard<std::mutex> l(imeMu);
  imeState = {};
}

void engageASCII() { post(engageStep); }
void releaseASCII() { post(restoreStep); }

std::string currentInputSource() {
  ImePlatform& p = imePlatform();
  return p.current ? p.current() : "";
}

void imeDebug(const std::string& msg) {
  if (envOr("KESTRUNE_DEBUG_IME") != "1") return;
  std::fprintf(stderr, "[ime] %s\n", msg.c_str());
}

std::string shortDuration(std::chrono::nanoseconds d) {
  auto ns = d.count();
  auto trim = [](double v) {
    std::string s = fmt::format("{:.3f}", v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  };
  if (ns < 1000) return std::to_string(ns) + "ns";
  if (ns < 1000000) return trim(static_cast<double>(ns) / 1e3) + "µs";
  if (ns < 1000000000) return trim(static_cast<double>(ns) / 1e6) + "ms";
  return trim(static_cast<double>(ns) / 1e9) + "s";
}

void imeSelfTest() {
  using clk = std::chrono::steady_clock;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  imeDebug("自检: 当前=" + currentInputSource());
  auto t0 = clk::now();
  engageASCII();
  auto d1 = clk::now() - t0;
  imeDebug("自检: engageASCII 耗时 " + shortDuration(d1) + "（>1ms 即说明在同步等待，fail）");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  t0 = clk::now();
  releaseASCII();
  auto d2 = clk::now() - t0;
  imeDebug("自检: releaseASCII 耗时 " + shortDuration(d2) + "（>1ms 即 fail）");
}

}  // namespace kestrune
