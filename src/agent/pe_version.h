// The version a Windows executable carries in its version resource
// (VS_VERSIONINFO), read from the file's bytes: the pack checks the
// executable it packs on machines that cannot run it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "os/base/error.h"
#include "os/os.h"

namespace kestrune {

// The product version of the fixed part of the version resource as
// "major.minor.patch" (the fourth, build number, is left out); empty when
// the bytes are no PE file, carry no version resource, or are damaged
// anywhere on the way to it. Never reads outside `pe`.
std::string peProductVersion(std::string_view pe);

// The version of the executable to pack: from its version resource (only
// the headers and the resource are read, never the whole file), else
// from running it with "version" (exeVersion). Empty when neither tells.
Result<std::string> packedExeVersion(Os& os, const std::string& path,
                                     std::chrono::milliseconds timeout);

}  // namespace kestrune
