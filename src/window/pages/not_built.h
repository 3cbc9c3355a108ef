// The card a page shows while this build does not have its content.
#pragma once

#include "window/pages/page.h"

namespace kestrune {

// "「<name>」页还没做好" and a line saying a later version brings it.
Dims notBuiltCard(Gtx& gtx, PageId p);

}  // namespace kestrune
