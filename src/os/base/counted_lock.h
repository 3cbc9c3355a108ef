// A lock held for a change of guarded state, which counts the change on its
// way out: a reader that finds the count it saw before knows the state is
// the same, without copying it.
#pragma once

#include <cstdint>
#include <mutex>

namespace kestrune {

class CountedLock {
 public:
  CountedLock(std::mutex& mu, std::uint64_t& count) : count_(count), g_(mu) {}
  ~CountedLock() { ++count_; }  // before the lock goes
  CountedLock(const CountedLock&) = delete;
  CountedLock& operator=(const CountedLock&) = delete;

 private:
  std::uint64_t& count_;
  std::lock_guard<std::mutex> g_;
};

}  // namespace kestrune
