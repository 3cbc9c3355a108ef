// The stat card of the overview and the earnings page: an accent dot and a
// label, then a large figure with an optional unit (`statCard`).
#pragma once

#include <string>

#include "window/kit/style.h"

namespace kestrune {

Dims statCard(Gtx& gtx, Color accent, const std::string& label, const std::string& value,
              const std::string& unit);

}  // namespace kestrune
