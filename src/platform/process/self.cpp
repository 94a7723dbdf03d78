#include "platform/process/self.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace platform::process {

namespace {

// Fields of /proc/<pid>/stat counted from 1, as proc(5) numbers them.
constexpr std::size_t kUtime = 14;
constexpr std::size_t kStime = 15;
constexpr std::size_t kStartTime = 22;
constexpr std::size_t kVsize = 23;
constexpr std::size_t kRss = 24;

std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

double secondsOf(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::optional<std::int64_t> openFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::int64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // The descriptor that reads the folder is no longer open.
  return count > 0 ? count - 1 : 0;
}

}  // namespace

SelfFigures FiguresFromStat(std::string_view stat, long ticksPerSecond, long pageSize,
                            double bootTime) {
  SelfFigures out;
  // The command name (field 2) is in parentheses and may hold blanks and
  // parentheses itself: the fields after it start past the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || ticksPerSecond <= 0) return out;
  std::vector<std::string_view> fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // fields[0] is field 3 (the state).
  auto field = [&](std::size_t n) -> std::optional<std::int64_t> {
    if (n < 3 || n - 3 >= fields.size()) return std::nullopt;
    return number(fields[n - 3]);
  };
  const double ticks = static_cast<double>(ticksPerSecond);
  auto utime = field(kUtime);
  auto stime = field(kStime);
  if (utime && stime) out.cpuSeconds = static_cast<double>(*utime + *stime) / ticks;
  if (auto started = field(kStartTime); started && bootTime > 0) {
    out.startTime = bootTime + static_cast<double>(*started) / ticks;
  }
  if (auto vsize = field(kVsize)) out.virtualBytes = *vsize;
  if (auto rss = field(kRss); rss && pageSize > 0) out.residentBytes = *rss * pageSize;
  return out;
}

SelfFigures ReadSelfFigures() {
  std::ifstream file("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The process's start is counted on the boot clock, which goes on during
  // a suspend; the wall time at boot is now less that clock.
  timespec wall{};
  timespec boot{};
  double bootTime = 0;
  if (::clock_gettime(CLOCK_REALTIME, &wall) == 0 && ::clock_gettime(CLOCK_BOOTTIME, &boot) == 0) {
    bootTime = secondsOf(wall) - secondsOf(boot);
  }
  SelfFigures out =
      FiguresFromStat(stat, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE), bootTime);
  out.openFds = openFds();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    out.maxFds = static_cast<std::int64_t>(limit.rlim_cur);
  }
  return out;
}

}  // namespace platform::process
