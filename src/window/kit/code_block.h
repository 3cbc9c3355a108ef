// A dark code block with a copy button in its top right corner (the
// overview's call example, the install page's batch command).
#pragma once

#include <string>

#include "window/kit/anim.h"
#include "window/kit/button.h"
#include "window/kit/style.h"

namespace kestrune {

// The copy label reads "已复制 ✓" for 2 s after `copiedAt`, else "复制".
// `insetDp` is the copy button's distance from the top and right edges.
Dims codeBlock(Gtx& gtx, Button& copyBtn, const std::string& code, ui::Time copiedAt, ui::Time now,
               float insetDp);

// Whether `copiedAt` lies less than 2 s before `now`.
bool copiedRecently(ui::Time copiedAt, ui::Time now);

}  // namespace kestrune
