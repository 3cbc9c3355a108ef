// Text parsers of the machine probes, kept apart from the platform code so
// each platform's readings can be tested on any build machine. All pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "machine/probes.h"

namespace kestrune {

// The processor model of a /proc/cpuinfo text: the first "model name" value,
// else the first "Hardware", "Processor" (a text, not a number) or "cpu model"
// value; trimmed; empty when none.
std::string cpuModelFromCpuinfo(std::string_view cpuinfo);

// MemTotal of a /proc/meminfo text in bytes (the file's "kB" is KiB); nullopt
// when missing or not a number.
std::optional<uint64_t> memTotalFromMeminfo(std::string_view meminfo);

// The first line of `nvidia-smi --query-gpu=name,memory.total,driver_version,
// temperature.gpu --format=csv,noheader,nounits`. "[N/A]"-like fields leave
// their value unset; a line without a name is not ok.
NvidiaSMIInfo nvidiaFromCSV(std::string_view csv);

// The GPU of plain `lspci` output: the first NVIDIA display controller (class
// "VGA compatible controller", "3D controller" or "Display controller"), else
// the first display controller; the device text after the class without its
// " (rev xx)" suffix. Empty name when none.
GPUInfo gpuFromLspci(std::string_view lspci);

// The model of the first line that, trimmed, begins with "Chipset Model:"
// (system_profiler SPDisplaysDataType); empty when none.
std::string chipsetModelOf(std::string_view profilerText);

// A disk label scanned with "%s 剩 %fG": the word before " 剩 " and the number
// before "G". nullopt when it does not scan.
std::optional<diskOpt> scanDiskLabel(const std::string& label);

// "name 剩 %.0fG".
std::string diskLabel(const std::string& name, double freeGiB);

}  // namespace kestrune
