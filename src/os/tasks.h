// Background tasks of one owner (the window, the agent, a runner, a checkup).
// Every task is started through the owner's group, which can be waited for at
// shutdown and in tests, so no task outlives what it uses unnoticed.
//
// Thread-safety: every member may be called from any thread, also from a
// task of the same group (except `wait`, which would wait for itself).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace kestrune {

class TaskGroup {
 public:
  TaskGroup() = default;
  // Waits for every task still running.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn` on a thread of its own and returns at once. An exception
  // leaving `fn` ends the task (it is counted as finished), never the process.
  void start(std::function<void()> fn);

  // Blocks until no task of the group is running.
  void wait();
  // The same with a limit; true when the group became idle in time.
  bool waitFor(std::chrono::milliseconds limit);

  // Tasks started and not yet finished.
  int running() const;

 private:
  // Shared with the tasks, so a finishing task never touches a group that
  // its waiter already destroyed.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int live = 0;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace kestrune
