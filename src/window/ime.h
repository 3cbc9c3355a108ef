// The input-method guard's platform seam: three operations of the system
// (read the current keyboard input source, select one by ID, run a job on the
// main thread without waiting). macOS uses the Text Input Sources API; other
// systems have no such sources and the operations do nothing (an empty
// current ID makes the engage step a no-op).
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kestrune {

struct ImePlatform {
  std::function<std::string()> current;
  std::function<int(const std::string&)> select;  // status, 0 = success
  std::function<void(std::function<void()>)> runOnMain;
};

// The process's operations; tests may replace them.
ImePlatform& imePlatform();
// The operations of the system the program was built for.
ImePlatform systemImePlatform();

// The guard's saved state (tests): the saved ID and whether it switched.
struct ImeGuardState {
  std::string saved;
  bool switched = false;
};
ImeGuardState imeGuardState();
void resetImeGuard();

}  // namespace kestrune

namespace kestrune {

// The input-method guard (macOS: switches the keyboard to ABC while a sign-in
// field has the focus; elsewhere the editors refuse input methods themselves
// and these do nothing). Both return at once.
void engageASCII();
void releaseASCII();
std::string currentInputSource();
void imeDebug(const std::string& msg);
// The self-test of KESTRUNE_IME_TEST: waits, times one engage and one release.
void imeSelfTest();
// A duration in its short form with a unit ("850ns", "12.5µs", "1.2ms", "2s").
std::string shortDuration(std::chrono::nanoseconds d);

}  // namespace kestrune
