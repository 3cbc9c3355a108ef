// Shared helpers of the window tests: an offscreen QApplication, a hand-set
// clock, an App over fake probes in a private HOME, and frames drawn into an
// op list that the tests read back as flattened items.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "center/wrenly.h"
#include "support/temp_home.h"
#include "window/shell/app.h"
#include "window/ui/ui.h"

namespace kestrune::testing {

// The real system for the window's tests (their probes are replaced).
inline Os& testOs() {
  static std::unique_ptr<Os> os = platformOs();
  return *os;
}

inline void ensureQt() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("TZ", "UTC", 1);
  tzset();
  ui::initApplication();
}

// A clock the test moves by hand; safe to read from any thread.
class ManualClock {
 public:
  explicit ManualClock(ui::Time t) : t_(t) {}
  ui::Time now() const {
    std::lock_guard<std::mutex> l(m_);
    return t_;
  }
  void set(ui::Time t) {
    std::lock_guard<std::mutex> l(m_);
    t_ = t;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> l(m_);
    t_ += d;
  }

 private:
  mutable std::mutex m_;
  ui::Time t_;
};

// 2026-12-18 at the given UTC hour and minute (TZ is UTC in these tests).
inline ui::Time at(int hour, int minute, int second = 0) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 18;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return ui::Clock::from_time_t(timegm(&tm));
}

inline int64_t unixOf(ui::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

struct Frame {
  std::vector<ui::Item> items;

  std::vector<const ui::Item*> texts(const std::string& s) const {
    std::vector<const ui::Item*> out;
    for (const auto& it : items) {
      if (it.kind == ui::OpKind::Text && it.text == s) out.push_back(&it);
    }
    return out;
  }
  const ui::Item* text(const std::string& s) const {
    auto t = texts(s);
    return t.empty() ? nullptr : t.front();
  }
  bool has(const std::string& s) const { return text(s) != nullptr; }
  bool hasContaining(const std::string& s) const {
    for (const auto& it : items) {
      if (it.kind == ui::OpKind::Text && it.text.find(s) != std::string::npos) return true;
    }
    return false;
  }
  // Every text in drawing order, joined (wrapped lines follow each other).
  std::string joined() const {
    std::string out;
    for (const auto& it : items) {
      if (it.kind == ui::OpKind::Text) out += it.text;
    }
    return out;
  }
  // The hit area registered for a clickable, if it was laid out.
  const ui::Item* hit(const ui::Clickable& c) const {
    for (const auto& it : items) {
      if (it.kind == ui::OpKind::Hit && it.target == &c) return &it;
    }
    return nullptr;
  }
  // The smallest fill that contains the point (the innermost box).
  const ui::Item* fillAt(int x, int y) const {
    const ui::Item* best = nullptr;
    for (const auto& it : items) {
      if (it.kind != ui::OpKind::Fill || !it.rect.contains(x, y)) continue;
      if (!best || it.rect.w * it.rect.h <= best->rect.w * best->rect.h) best = &it;
    }
    return best;
  }
};

// Stands in for the window behind the App's frame requests and counts those
// made while the window state lock was held by the caller: another thread
// tries the lock for a while; a lock that stays taken throughout is the
// caller's (which waits here). Detaches itself before it goes.
class LockProbe : public ui::FrameSink {
 public:
  explicit LockProbe(App& a) : app_(a) { app_.testView().relay->attach(this); }
  ~LockProbe() override { app_.testView().relay->attach(nullptr); }
  void requestFrame() override {
    ++requests_;
    bool free = false;
    std::thread([&] {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
      while (!free && std::chrono::steady_clock::now() < until) {
        if (app_.lock().try_lock()) {
          app_.lock().unlock();
          free = true;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
    }).join();
    if (!free) ++underLock_;
  }
  int requests() const { return requests_.load(); }
  int underLock() const { return underLock_.load(); }

 private:
  App& app_;
  std::atomic<int> requests_{0}, underLock_{0};
};

struct Harness {
  TempHome home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(at(9, 30));
  std::string nodeState = "absent";
  std::unique_ptr<App> app;

  explicit Harness(bool make = true) {
    ensureQt();
    if (make) build();
  }
  ~Harness() { app.reset(); }

  // The fake test OS, fixed probes ("testbox", an RTX 4090, the local node
  // in `nodeState`) and the hand-set clock; no periodic refreshes.
  AppOptions options() {
    AppOptions o;
    o.os = &testOs();
    // The center the test set up, as the command line would resolve it.
    o.options.center = CenterBase(envOr("KESTRUNE_CENTER"));
    o.options.wrenly = WrenlyBase(envOr("KESTRUNE_WRENLY_BASE"));
    o.startPeriodic = false;
    o.probes.hostName = [] { return Result<std::string>("testbox"); };
    o.probes.localGPU = [] { return std::string("NVIDIA GeForce RTX 4090"); };
    o.probes.localNodeState = [this] { return nodeState; };
    auto c = clock;
    o.clock = [c] { return c->now(); };
    return o;
  }
  void build() { app = newApp(options()); }

  // Whether draw records the accessibility tree (Frame::items then holds
  // its nodes).
  bool recordAccess = false;

  Frame draw(int w = 1100, int h = 760, float dpr = 1) {
    ui::Ops ops;
    ui::Gtx g;
    g.access = recordAccess;
    g.cs = ui::Constraints::exact({static_cast<int>(w * dpr), static_cast<int>(h * dpr)});
    g.metric = {dpr, dpr};
    g.now = app->now();
    g.ops = &ops;
    g.shaper = app->theme().shaper.get();
    app->draw(g);
    return {ui::flatten(ops.list())};
  }

  // The center address for an App already built, as --center would give it.
  void useCenter(const std::string& center) {
    std::lock_guard<std::mutex> l(app->lock());
    app->testView().options.center = CenterBase(center);
  }
  // The same for the account center (KESTRUNE_WRENLY_BASE).
  void useWrenly(const std::string& base) {
    std::lock_guard<std::mutex> l(app->lock());
    app->testView().options.wrenly = WrenlyBase(base);
  }
  void signIn(const std::string& center, const std::string& token = "tok") {
    std::lock_guard<std::mutex> l(app->lock());
    Session s;
    s.Center = center;
    s.Token = token;
    app->testView().sess = s;
    app->testView().loggedIn = true;
    app->testView().pgAt = {};
  }

  bool waitTasks(int ms = 20000) {
    return app->testView().tasks.waitFor(std::chrono::milliseconds(ms));
  }

  // Waits (up to 10 s) for the running checkup to end, then moves the clock
  // past its redraw ticker (which ends 0.9 s after the last row settled) and
  // waits for the checkup's tasks.
  void finishCheckup() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard<std::mutex> l(app->lock());
        if (!app->checkup().running) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    clock->advance(std::chrono::seconds(2));
    app->checkup().waitTasks();
  }
};

}  // namespace kestrune::testing
