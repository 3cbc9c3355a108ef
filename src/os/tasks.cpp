#include "os/tasks.h"

#include <thread>

namespace kestrune {

TaskGroup::~TaskGroup() { wait(); }

void TaskGroup::start(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    ++live_;
  }
  std::thread([this, fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
    }
    // Notify under the lock: the waiter may destroy the group as soon as it
    // sees zero, and must not do so while this task still touches it.
    std::lock_guard lk(mu_);
    --live_;
    cv_.notify_all();
  }).detach();
}

void TaskGroup::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return live_ == 0; });
}

bool TaskGroup::waitFor(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return live_ == 0; });
}

int TaskGroup::running() const {
  std::lock_guard lk(mu_);
  return live_;
}

}  // namespace kestrune
