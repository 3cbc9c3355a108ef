// Where the model weights go on the disk a user picked for an install.
//
// Thread-safety: pure function.
#pragma once

#include <string>

namespace kestrune {

// The folder handed to the installer as its --data-dir for a chosen disk (a
// label from the disk survey): on Linux a folder on the disk's mount point
// (the system disk's is "/kestrune-nodes"); on Windows the drive's
// KestruneData folder. No disk chosen (""): "" (the installer picks).
std::string dataDirFor(const std::string& drive);

// Whether `drive` can name a disk of this machine (Linux, macOS): "" (none
// chosen), the system disk's label, or an absolute mount point without ".."
// components or control characters. The installer runs as root, so a
// caller's text must not steer it somewhere else.
bool isDriveChoice(const std::string& drive);

}  // namespace kestrune
