// Systems without keyboard input sources: the guard's operations do nothing.
// The sign-in editors refuse input methods and ask for Latin input instead.
#include "window/ime.h"

namespace kestrune {

ImePlatform systemImePlatform() {
  ImePlatform p;
  p.current = [] { return std::string(); };
  p.select = [](const std::string&) { return -1; };
  p.runOnMain = [](const std::function<void()>& f) { f(); };
  return p;
}

}  // namespace kestrune
