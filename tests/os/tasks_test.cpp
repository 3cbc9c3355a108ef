/*
 * Checks that a TaskGroup counts its running tasks, waits for nested ones and outlives a throwing
 * task.
 */
#include "os/tasks.h"

#include <atomic>
#include <latch>
#include <stdexcept>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, WaitsForEveryTaskAlsoOnesStartedByTasks) {
  std::atomic<int> done{0};
  TaskGroup g;
  std::latch go(1);
  for (int i = 0; i < 8; ++i)
    g.start([&] {
      go.wait();
      // Started while its parent still runs, so the group cannot look empty in between; 8 + 8
      // tasks make 16.
      g.start([&] { ++done; });
      ++done;
    });
  EXPECT_FALSE(g.waitFor(20ms));
  EXPECT_EQ(g.running(), 8);
  go.count_down();
  g.wait();
  EXPECT_EQ(done, 16);
  EXPECT_EQ(g.running(), 0);
}

TEST(TaskGroup, AnExceptionEndsOnlyItsTask) {
  TaskGroup g;
  g.start([] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(g.waitFor(5s));
}

TEST(TaskGroup, DestructorWaits) {
  std::atomic<bool> finished{false};
  {
    TaskGroup g;
    g.start([&] {
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
  }
  // Leaving the block must have waited out the sleep.
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace kestrune
