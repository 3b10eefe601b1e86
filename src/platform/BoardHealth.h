// What a board can tell of its own health for the pages of a show's
// boards: the CPU temperature (where the board has a sensor) and the free
// space of a folder.
//
// Threading: stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace BoardHealth {

// Degrees Celsius of the CPU's thermal zone below `sysfsThermal` (the
// kernel's "/sys/class/thermal"): a zone whose type names the CPU or the SoC
// ("cpu-thermal", "soc_thermal", "x86_pkg_temp", ...), else the first zone.
// False when the board has none (a virtual machine, a container).
bool CpuTemperature(double& celsius, const std::string& sysfsThermal = "/sys/class/thermal");

// Bytes an unprivileged writer can still use below `path`; false when it
// cannot be asked.
bool FreeBytes(const std::string& path, uint64_t& bytes);

}  // namespace BoardHealth
