// The running process's own figures, as every exporter reports them: when
// it started, the CPU time it used, its resident memory and its file
// descriptors, read from /proc/self. Linux only; a figure that cannot be
// read is left out, never made up.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::process {

struct SelfFigures {
  std::optional<double> startTime;   // seconds since the Unix epoch
  std::optional<double> cpuSeconds;  // user and system time
  std::optional<std::int64_t> residentBytes;
  std::optional<std::int64_t> virtualBytes;
  std::optional<std::int64_t> openFds;
  std::optional<std::int64_t> maxFds;  // the soft limit; nothing when unlimited
};

// Reads the figures now. Uses /proc/self only (not /proc/stat, hidden
// under systemd's ProcSubset=pid): the start time comes from the boot
// clock and the process's start in ticks since boot.
SelfFigures ReadSelfFigures();

// The figures in the text of /proc/<pid>/stat, given the clock's ticks a
// second, the page size and the seconds since the Unix epoch at boot;
// nothing of a text that cannot be read. Split out so the parsing is
// testable with made-up text.
SelfFigures FiguresFromStat(std::string_view stat, long ticksPerSecond, long pageSize,
                            double bootTime);

}  // namespace platform::process
