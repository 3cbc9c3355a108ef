/*
 * Runs each task on a detached thread and counts the live ones under a mutex, so waiting means
 * blocking until that count is back at zero.
 */
#include "os/tasks.h"

#include <thread>

namespace kestrune {

TaskGroup::~TaskGroup() { wait(); }

void TaskGroup::start(std::function<void()> fn) {
  auto s = s_;
  {
    // Counted before the thread exists, so a wait() right after start() cannot see zero and return
    // early.
    std::lock_guard lk(s->mu);
    ++s->live;
  }
  std::thread([s, fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
    }
    std::lock_guard lk(s->mu);
    --s->live;
    s->cv.notify_all();
  }).detach();
}

void TaskGroup::wait() {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->live == 0; });
}

bool TaskGroup::waitFor(std::chrono::milliseconds limit) {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, limit, [&] { return s_->live == 0; });
}

int TaskGroup::running() const {
  std::lock_guard lk(s_->mu);
  return s_->live;
}

}  // namespace kestrune
