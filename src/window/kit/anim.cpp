// The frame relay, the ticker and the kit's animations.
#include "window/kit/anim.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace kestrune {

// --- FrameRelay, Ticker ---------------------------------------------------------

void FrameRelay::request() {
  ++requests_;
  std::lock_guard<std::mutex> l(m_);
  if (sink_) sink_->requestFrame();
}

void FrameRelay::attach(ui::FrameSink* sink) {
  std::lock_guard<std::mutex> l(m_);
  sink_ = sink;
}

std::shared_ptr<Ticker> newTicker(std::shared_ptr<FrameRelay> relay) {
  auto t = std::make_shared<Ticker>(std::move(relay));
  t->self_ = t;
  return t;
}

void Ticker::kick(std::chrono::steady_clock::duration d) {
  std::unique_lock<std::mutex> l(m_);
  auto until = std::chrono::steady_clock::now() + d;
  if (until > deadline_) deadline_ = until;
  if (running_) {
    cv_.notify_all();
    return;
  }
  running_ = true;
  l.unlock();
  start();
}

void Ticker::frameAfter(std::chrono::steady_clock::duration d) {
  std::unique_lock<std::mutex> l(m_);
  auto at = std::chrono::steady_clock::now() + d;
  if (wake_ == std::chrono::steady_clock::time_point{} || at < wake_) wake_ = at;
  if (running_) {
    cv_.notify_all();
    return;
  }
  running_ = true;
  l.unlock();
  start();
}

void Ticker::start() {
  tasks_.start([self = self_.lock()] { loop(self); });
}

// Frames every 33 ms until the deadline; between, it sleeps until a one-shot
// frame is due. Ends when neither is ahead.
void Ticker::loop(const std::shared_ptr<Ticker>& self) {
  using clk = std::chrono::steady_clock;
  std::unique_lock<std::mutex> l(self->m_);
  for (;;) {
    auto now = clk::now();
    bool ticking = now < self->deadline_;
    bool wake = self->wake_ != clk::time_point{};
    if (!ticking && !wake) break;
    if (ticking || (wake && now >= self->wake_)) {
      self->wake_ = {};
      l.unlock();
      self->relay_->request();
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
      l.lock();
      continue;
    }
    auto wakeAt = self->wake_;
    self->cv_.wait_until(l, wakeAt);
  }
  self->running_ = false;
  l.unlock();
  self->cv_.notify_all();
  self->relay_->request();
}

bool Ticker::running() const {
  std::lock_guard<std::mutex> l(m_);
  return running_;
}

void Ticker::waitStopped() { tasks_.wait(); }

// --- animations -------------------------------------------------------------------

double CountAnim::value(ui::Time now) const {
  double p = std::min(1.0, secondsBetween(t0, now) / 0.6);
  double e = p >= 1 ? 1 : 1 - std::pow(1 - p, 3);
  return from + (to - from) * e;
}

double Animations::hover(HoverAnim& h, bool hov) {
  ui::Time t = now();
  if (hov != h.hover) {
    h.hover = hov;
    h.mark = t;
    kick(std::chrono::milliseconds(200));
  }
  double target = hov ? 1 : 0;
  if (h.v == target) return h.v;
  double p = secondsBetween(h.mark, t) / 0.12;
  if (p >= 1) {
    h.v = target;
  } else {
    double e = 1 - std::pow(1 - std::max(0.0, p), 3);
    h.v = hov ? e : 1 - e;
  }
  if (h.v != target) kick(std::chrono::milliseconds(100));
  return h.v;
}

std::string Animations::countUp(const std::string& key,
                                const std::function<std::string(double)>& format, double target) {
  ui::Time t = now();
  auto it = counts_.find(key);
  if (it == counts_.end()) {
    counts_[key] = CountAnim{target, target, t};
    return format(target);
  }
  CountAnim& a = it->second;
  if (a.to != target) {
    a.from = a.value(t);
    a.to = target;
    a.t0 = t;
    kick(std::chrono::milliseconds(700));
  }
  if (secondsBetween(a.t0, t) > 0.65) return format(a.to);
  kick(std::chrono::milliseconds(100));
  return format(a.value(t));
}

Dims Animations::pageFade(Gtx& gtx, ui::Time since) {
  if (since == ui::Time{}) return {gtx.cs.min, 0};
  double p = secondsBetween(since, now()) / 0.22;
  if (p < 1) {
    kick(std::chrono::milliseconds(80));
    auto alpha = static_cast<uint8_t>(std::floor(255 * std::pow(1 - std::max(0.0, p), 3)));
    Color c = colPageBg;
    c.a = alpha;
    gtx.ops->fill({0, 0, gtx.cs.max.w, gtx.cs.max.h}, {}, c);
    return {gtx.cs.max, 0};
  }
  return {gtx.cs.min, 0};
}

}  // namespace kestrune
