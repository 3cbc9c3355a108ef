// The window's one clock and its animations: the frame relay, the ticker that
// keeps frames coming while something moves, hover easing, count-ups and the
// page fade. Every animation reads the same clock (tests inject it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "os/tasks.h"
#include "window/kit/style.h"
#include "window/ui/ui.h"

namespace kestrune {

// Asks the window for frames; safe from any thread, also after the window is
// gone (then it only counts). Background tasks hold it by shared_ptr.
class FrameRelay {
 public:
  void request();
  void attach(ui::FrameSink* sink);
  long requests() const { return requests_.load(); }

 private:
  std::mutex m_;
  ui::FrameSink* sink_ = nullptr;
  std::atomic<long> requests_{0};
};

// The one animation ticker: while a deadline lies ahead it asks for a frame
// every 33 ms; then it stops. Its lock is the animation lock. Deadlines are
// real time (the ticker paces real frames), whatever the window clock says.
// Its task runs in the ticker's own group, which the window waits for when it
// closes.
class Ticker {
 public:
  explicit Ticker(std::shared_ptr<FrameRelay> relay) : relay_(std::move(relay)) {}
  void kick(std::chrono::steady_clock::duration d);
  // Asks for one frame `d` from now (an animation that next changes then).
  void frameAfter(std::chrono::steady_clock::duration d);
  bool running() const;
  // Blocks until the ticker task has ended (the window's shutdown, tests,
  // benchmarks). Not from the ticker's own task.
  void waitStopped();

 private:
  void start();
  static void loop(const std::shared_ptr<Ticker>& self);
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point deadline_{};
  std::chrono::steady_clock::time_point wake_{};  // {} = no one-shot frame due
  bool running_ = false;
  std::shared_ptr<FrameRelay> relay_;
  std::weak_ptr<Ticker> self_;
  TaskGroup tasks_;  // the ticker task (each holds the ticker alive)
  friend std::shared_ptr<Ticker> newTicker(std::shared_ptr<FrameRelay> relay);
};
std::shared_ptr<Ticker> newTicker(std::shared_ptr<FrameRelay> relay);

// The window's clock: frame times, animations, timers, the checkup's
// timestamps. One time base; `steadyNow` is the same instant in the
// steady-clock type the core's records use.
class WindowClock {
 public:
  explicit WindowClock(std::function<ui::Time()> f = {}) : f_(std::move(f)) {}
  ui::Time now() const { return f_ ? f_() : ui::Clock::now(); }
  std::chrono::steady_clock::time_point steadyNow() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(now().time_since_epoch()));
  }

 private:
  std::function<ui::Time()> f_;
};

// A hover that eases in and out over 120 ms (ease-out cubic).
struct HoverAnim {
  double v = 0;
  ui::Time mark{};
  bool hover = false;
};

// A figure that counts from its old value to a new one over 650 ms.
struct CountAnim {
  double from = 0, to = 0;
  ui::Time t0{};
  double value(ui::Time now) const;
};

// The clock and the ticker, for the kit's animated parts. Runs on the frame
// loop (GUI thread), except `now`, which any thread may call.
class Animations {
 public:
  Animations(WindowClock clock, std::shared_ptr<Ticker> ticker)
      : clock_(std::move(clock)), ticker_(std::move(ticker)) {}
  ui::Time now() const { return clock_.now(); }
  const WindowClock& clock() const { return clock_; }
  // Keeps frames coming for `d` (real time).
  void kick(std::chrono::steady_clock::duration d) { ticker_->kick(d); }
  // One frame `d` from now (real time), for something that changes then.
  void frameAfter(std::chrono::steady_clock::duration d) { ticker_->frameAfter(d); }
  // The hover value (0 to 1) of an area whose hover state is `hovered`.
  double hover(HoverAnim& h, bool hovered);
  // The count-up record `key` towards `target`, formatted. The first value a
  // key gets is shown at once.
  std::string countUp(const std::string& key, const std::function<std::string(double)>& format,
                      double target);
  // Forgets the count-ups (a new account's figures show at once).
  void resetCounts() { counts_.clear(); }
  // Covers the area with the page background, fading out over 220 ms from
  // `since` ({} = no fade).
  Dims pageFade(Gtx& gtx, ui::Time since);

 private:
  WindowClock clock_;
  std::shared_ptr<Ticker> ticker_;
  std::map<std::string, CountAnim> counts_;
};

}  // namespace kestrune
