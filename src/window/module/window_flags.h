// The command line's global options (center/flags.h), handed from the core to
// the window module: the module holds its own copy of them, so each one the
// window may read is copied across here.
#pragma once

#include <cstdint>
#include <string>

#include "center/flags.h"

namespace kestrune {

struct WindowFlags {
  std::string center, name, model, creds;
  int64_t context = 0;
  bool noIdleDetect = false;
};

inline WindowFlags currentWindowFlags() {
  return {flagCenter, flagName, flagModel, flagCreds, flagContext, flagNoIdleDetect};
}

inline void adoptWindowFlags(const WindowFlags& f) {
  flagCenter = f.center;
  flagName = f.name;
  flagModel = f.model;
  flagCreds = f.creds;
  flagContext = f.context;
  flagNoIdleDetect = f.noIdleDetect;
}

}  // namespace kestrune
