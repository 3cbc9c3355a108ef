// What the installer's log lines mean to a person: the first line of a
// message, the stage and progress of a run, and the diagnosis of a failure.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// The first non-blank line, trimmed; longer than 300 bytes: its first 300
// bytes and "…". None: "".
std::string firstLine(std::string_view s);

struct Stage {
  std::string name;
  double progress = 0;  // 0..1
};
// Stage from the last matching line; progress from a "NN%]" among the last 12.
Stage stageOf(const std::vector<std::string>& lines);

// The reason of the diagnosis row matching the line nearest the end; "".
std::string diagnose(const std::vector<std::string>& lines);

}  // namespace kestrune
