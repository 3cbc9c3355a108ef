// Which kind of privileged run: the one word every part of an install agrees on.
#pragma once

namespace kestrune {

enum class RunKind { Install, Uninstall };

}  // namespace kestrune
