// The process's own figures: the stat line read field by field (a command
// name with blanks and parentheses cannot shift them), and the live
// reading following what the process does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "platform/process/self.h"

namespace {

using platform::process::FiguresFromStat;
using platform::process::ReadSelfFigures;

// Fields 3 to 24 of a stat line after the command name: utime 250 and
// stime 150 ticks, started 1000 ticks after boot, 8 MiB virtual, 300 pages.
constexpr const char* kTail =
    " S 1 2 3 4 5 6 7 8 9 10 250 150 0 0 20 0 1 0 1000 8388608 300 18446744073709551615\n";

TEST(FiguresFromStat, reads_the_fields_after_the_command_name) {
  struct Case {
    const char* name;
    std::string stat;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"plain_name", std::string("42 (dialstow)") + kTail, true},
      {"name_with_blank_and_parentheses", std::string("42 (a) b (c))") + kTail, true},
      {"no_name", "42 dialstow S 1 2 3", false},
      {"cut_short", "42 (dialstow) S 1 2 3 4 5", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto f = FiguresFromStat(c.stat, 100, 4096, 1'700'000'000.0);
    if (!c.readable) {
      EXPECT_FALSE(f.cpuSeconds.has_value()) << c.name;
      EXPECT_FALSE(f.startTime.has_value()) << c.name;
      EXPECT_FALSE(f.residentBytes.has_value()) << c.name;
      continue;
    }
    EXPECT_EQ(f.cpuSeconds, 4.0) << c.name;
    EXPECT_EQ(f.startTime, 1'700'000'010.0) << c.name;
    EXPECT_EQ(f.virtualBytes, 8388608) << c.name;
    EXPECT_EQ(f.residentBytes, 300 * 4096) << c.name;
  }
  // Without a boot time the start is not known, and not made up.
  EXPECT_FALSE(FiguresFromStat(std::string("1 (x)") + kTail, 100, 4096, 0).startTime.has_value());
}

TEST(ReadSelfFigures, follows_this_process) {
  auto before = ReadSelfFigures();
  ASSERT_TRUE(before.openFds.has_value());
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto during = ReadSelfFigures();
  ::close(fd);
  EXPECT_EQ(during.openFds, *before.openFds + 1);
  ASSERT_TRUE(during.startTime.has_value());
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(*during.startTime, now + 1);
  EXPECT_GT(*during.startTime, now - 24 * 3600) << "a test process started today";
  EXPECT_GT(during.residentBytes.value_or(0), 0);
  EXPECT_GE(during.cpuSeconds.value_or(-1), 0);
  EXPECT_GT(during.maxFds.value_or(0), 0);
}

}  // namespace
