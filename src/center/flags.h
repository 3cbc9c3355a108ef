// The global options of the command line. Process-wide: `parseGlobal` sets
// them once before any command runs; everything else only reads them.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune {

inline std::string flagCenter;
inline std::string flagName;
inline std::string flagModel;
inline int64_t flagContext = 0;
inline std::string flagCreds;
inline bool flagNoIdleDetect = false;

// Back to the defaults (tests parse several command lines in one process).
inline void resetGlobalFlags() {
  flagCenter.clear();
  flagName.clear();
  flagModel.clear();
  flagContext = 0;
  flagCreds.clear();
  flagNoIdleDetect = false;
}

}  // namespace kestrune
