// Timing and count lines of the tracking helpers, and the scope guard that
// writes them on every way out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "support/log_capture.h"
#include "support/run.h"
#include "tracking/tracking.h"

namespace {

namespace log = platform::log;
using dialstow::tracking::Clock;
using dialstow::tracking::PrintCount;
using dialstow::tracking::TimeTrack;
using platform::ScopeExit;
using namespace std::chrono_literals;

class Helpers : public ::testing::Test {
 protected:
  void SetUp() override { log::AddContext("app", std::string("dialstow")); }
  // The lines written so far, without colours and time.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& line : capture_.Lines()) {
      std::string plain = testsupport::StripColours(line);
      // Were there no blank, find would give npos, and npos + 1 wraps to 0, which keeps the whole
      // line.
      lines.push_back(plain.substr(plain.find(' ') + 1));
    }
    return lines;
  }
  testsupport::LogCapture capture_;
};

// The expected text is spelled out rather than computed, so it pins the format: no trailing zeros,
// no exponent, and nanoseconds kept even after 3601 whole seconds.
struct SpanCase {
  Clock::duration span;
  std::string secs;
};

TEST_F(Helpers, timing_line_shows_elapsed_seconds) {
  const std::vector<SpanCase> cases = {
      {2s, "2"},  {2318704211ns, "2.318704211"},   {1500ms, "1.5"}, {512us, "0.000512"},
      {0ns, "0"}, {3601s + 1ns, "3601.000000001"},
  };
  const Clock::time_point start = Clock::now();
  for (const auto& c : cases) {
    capture_.Clear();
    // Passing the end time makes the span exact, so the text can be compared in full; the real
    // clock has no part in the result.
    TimeTrack(start, start + c.span, "loadCmd", "");
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_EQ(Lines()[0], "DBG func loadCmd  app=dialstow secs=" + c.secs + "\n");
  }
}

TEST_F(Helpers, timing_line_carries_detail) {
  const Clock::time_point start = Clock::now();
  TimeTrack(start, start + 250ms, "loadCacheFromQuery", "call load_userinfo");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0], "DBG func loadCacheFromQuery call load_userinfo app=dialstow secs=0.25\n");
}

TEST_F(Helpers, timing_line_measures_from_start_to_now) {
  TimeTrack(Clock::now() - 2s, "main", "");
  ASSERT_EQ(Lines().size(), 1u);
  const std::string prefix = "DBG func main  app=dialstow secs=";
  // Asserted first, because strtod below starts reading right behind this prefix.
  ASSERT_EQ(Lines()[0].substr(0, prefix.size()), prefix) << Lines()[0];
  double secs = std::strtod(Lines()[0].c_str() + prefix.size(), nullptr);
  EXPECT_GE(secs, 2.0);
  EXPECT_LT(secs, 60.0);  // generous: only that the span is the right one
}

TEST_F(Helpers, count_line_reads_counter_when_it_runs) {
  std::int64_t count = 0;
  {
    // The guard holds count by reference and runs at the closing brace. The line therefore shows
    // 1200, the value set after the guard was made, and not the 0 it held then.
    ScopeExit guard([&] { PrintCount(count, "loadCacheFromQuery", "call load_userinfo"); });
    count = 1200;
  }
  std::int64_t negative = -5;
  PrintCount(negative, "x", "");
  ASSERT_EQ(Lines().size(), 2u);
  EXPECT_EQ(Lines()[0], "DBG func loadCacheFromQuery call load_userinfo app=dialstow count=1200\n");
  EXPECT_EQ(Lines()[1], "DBG func x  app=dialstow count=-5\n");
}

int EarlyReturn(bool early) {
  // Made before the first return, so it runs on both ways out. A guard placed after the early
  // return would miss that path.
  ScopeExit guard([] { TimeTrack(Clock::now(), "EarlyReturn", ""); });
  if (early) return 1;
  return 2;
}

TEST_F(Helpers, timing_line_written_on_every_way_out) {
  EarlyReturn(true);
  EarlyReturn(false);
  ASSERT_EQ(Lines().size(), 2u);
  // Only the start is compared, since the elapsed seconds differ from run to run.
  for (const auto& line : Lines()) EXPECT_EQ(line.rfind("DBG func EarlyReturn  ", 0), 0u) << line;
}

TEST_F(Helpers, nothing_written_above_debug_threshold) {
  // Both helpers write at debug level, so Info is enough to silence them.
  log::SetThreshold(log::Level::Info);
  std::int64_t count = 3;
  TimeTrack(Clock::now(), "loadCmd", "");
  PrintCount(count, "loadCacheFromQuery", "call load_userinfo");
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
