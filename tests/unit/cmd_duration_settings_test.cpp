// The duration settings at the one place they are read: what a run keeps
// of each value an operator can give (and what the configuration dump
// shows of it), the values refused with the line the run ends with, and
// what the schedule, the monitor and the lock take from the interval kept,
// which none of them checks again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "cmd/tree.h"
#include "platform/settings/settings.h"
#include "service/plan/schedule.h"
#include "service/watch/monitor.h"
#include "settings_test_util.h"

namespace {

using dialstow::cmd::Config;
using settings_test::EnvGuard;
using std::chrono::seconds;

constexpr std::int64_t kYear = 365 * 86400;

// The run's settings with one variable of the environment set and the
// other duration settings at their defaults, as a run reads them.
platform::Result<Config> ReadWith(const std::string& variable, const std::string& value) {
  const auto only = [&](const std::string& name) {
    return name == variable ? std::optional<std::string>(value) : std::nullopt;
  };
  const EnvGuard interval("INTERVAL", only("INTERVAL"));
  const EnvGuard reload("RELOAD", only("RELOAD"));
  const EnvGuard maxage("MAXAGE", only("MAXAGE"));
  dialstow::cmd::CommandTree tree({});
  platform::settings::Reader reader;
  dialstow::cmd::BindSettings(reader, tree);
  return dialstow::cmd::InitConfig(reader, "", tree.root);
}

std::string OutOfRange(const std::string& variable, const std::string& key,
                       const std::string& value) {
  return "invalid value \"" + value + "\" for \"" + key + "\" from environment variable " +
         variable + ": strconv.ParseInt: parsing \"" + value +
         "\": value out of range (a whole number of seconds was expected)";
}

struct BoundaryCase {
  const char* name;
  std::string variable;  // INTERVAL, RELOAD or MAXAGE
  std::string value;
  std::string refused;  // the error the run ends with; empty: accepted
  std::int64_t kept;    // seconds the run keeps
  std::string dumped;   // the setting in the configuration dump
};

TEST(DurationSettings, edge_values_are_kept_or_refused_as_the_settings_give_them) {
  const std::vector<BoundaryCase> cases = {
      {"interval_zero", "INTERVAL", "0", "", 0, "interval:0"},
      {"interval_negative_reads_as_zero", "INTERVAL", "-5", "", 0, "interval:-5"},
      {"interval_smallest", "INTERVAL", "-9223372036854775808", "", 0,
       "interval:-9223372036854775808"},
      {"interval_a_year", "INTERVAL", "31536000", "", kYear, "interval:31536000"},
      {"interval_past_a_year_reads_as_a_year", "INTERVAL", "31536001", "", kYear,
       "interval:31536001"},
      // Past these the nanoseconds of the steady clock, then its
      // milliseconds, overflow.
      {"interval_past_the_nanosecond_clock", "INTERVAL", "9223372037", "", kYear,
       "interval:9223372037"},
      {"interval_past_the_millisecond_clock", "INTERVAL", "9223372036854776", "", kYear,
       "interval:9223372036854776"},
      {"interval_largest", "INTERVAL", "9223372036854775807", "", kYear,
       "interval:9223372036854775807"},
      {"interval_one_past_the_largest", "INTERVAL", "9223372036854775808",
       OutOfRange("INTERVAL", "interval", "9223372036854775808"), 0, ""},
      {"interval_one_below_the_smallest", "INTERVAL", "-9223372036854775809",
       OutOfRange("INTERVAL", "interval", "-9223372036854775809"), 0, ""},
      {"reload_zero", "RELOAD", "0", "", 0, "reload:0"},
      {"reload_negative_kept", "RELOAD", "-1", "", -1, "reload:-1"},
      {"reload_largest", "RELOAD", "2147483647", "", 2147483647, "reload:2147483647"},
      {"reload_smallest", "RELOAD", "-2147483648", "", -2147483648, "reload:-2147483648"},
      {"reload_one_past_the_largest", "RELOAD", "2147483648",
       OutOfRange("RELOAD", "reload", "2147483648"), 0, ""},
      {"reload_past_the_nanosecond_clock", "RELOAD", "9223372037",
       OutOfRange("RELOAD", "reload", "9223372037"), 0, ""},
      {"maxage_zero_is_the_default", "MAXAGE", "0", "", 0, "maxage:0"},
      {"maxage_negative_kept", "MAXAGE", "-5", "", -5, "maxage:-5"},
      {"maxage_largest", "MAXAGE", "9223372036854775807", "", 9223372036854775807,
       "maxage:9223372036854775807"},
      {"maxage_one_past_the_largest", "MAXAGE", "9223372036854775808",
       OutOfRange("MAXAGE", "maxage", "9223372036854775808"), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = ReadWith(c.variable, c.value);
    if (!c.refused.empty()) {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().text, c.refused);
      continue;
    }
    ASSERT_TRUE(config.has_value()) << config.error().text;
    const seconds kept = c.variable == "INTERVAL" ? config->interval
                         : c.variable == "RELOAD" ? config->reload
                                                  : config->maxage;
    EXPECT_EQ(kept, seconds(c.kept));
    // The dump shows the value as it was given, whatever the run keeps.
    const std::string dump = dialstow::cmd::ConfigDump(*config);
    const auto at = dump.find(" " + c.dumped);
    ASSERT_NE(at, std::string::npos) << dump;
    const char after = dump[at + 1 + c.dumped.size()];
    EXPECT_TRUE(after == ' ' || after == '}') << dump;
  }
}

struct IntervalCase {
  std::string given;
  std::int64_t pause;        // after a cycle that went well
  std::int64_t pauseFailed;  // after one that failed
  std::int64_t live;         // the liveness bound, the lock's idle bound too
  std::int64_t maxAge;       // the default health bound
  std::int64_t eviction;     // the wait after the third cycle in a row that evicted
};

// Every place the interval reaches takes it as the settings kept it; the
// values past a year are what those places made of them before, which
// stopped at a year for the bounds.
TEST(DurationSettings, interval_kept_is_in_range_wherever_it_goes) {
  const std::vector<IntervalCase> cases = {
      {"10", 10, 10, 610, 60, 80},
      {"0", 0, 1, 601, 60, 8},
      {"-5", 0, 1, 601, 60, 8},
      {"3600", 3600, 3600, 4200, 10800, 3600},
      {"31536000", kYear, kYear, kYear + 600, 3 * kYear, 3600},
      {"9223372037", kYear, kYear, kYear + 600, 3 * kYear, 3600},
      {"4611686018427387904", kYear, kYear, kYear + 600, 3 * kYear, 3600},
      {"9223372036854775807", kYear, kYear, kYear + 600, 3 * kYear, 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto config = ReadWith("INTERVAL", c.given);
    ASSERT_TRUE(config.has_value()) << config.error().text;
    const seconds interval = config->interval;
    using namespace dialstow::service;
    EXPECT_EQ(PauseAfterCycle(interval, false).count(), c.pause);
    EXPECT_EQ(PauseAfterCycle(interval, true).count(), c.pauseFailed);
    EXPECT_EQ(LiveBound(interval).count(), c.live);
    EXPECT_EQ(DefaultMaxAge(interval).count(), c.maxAge);
    EXPECT_EQ(EvictionRetryDelay(3, interval, config->reload).count(), c.eviction);
    // A sleep or a wait ends after it starts: its deadline is no overflow.
    const auto now = std::chrono::steady_clock::now();
    EXPECT_GT(now + PauseAfterCycle(interval, true), now);
    EXPECT_GT(now + LiveBound(interval), now);
  }
}

// 2^40 seconds, where the sleep's guard once stopped the interval: in the
// steady clock's nanoseconds that wrapped the deadline into the past, and
// the watch ran its cycles back to back instead of pausing.
TEST(DurationSettings, interval_past_the_clock_no_longer_wraps_the_sleep_into_the_past) {
  const auto config = ReadWith("INTERVAL", "1099511627776");
  ASSERT_TRUE(config.has_value()) << config.error().text;
  const auto now = std::chrono::steady_clock::now();
  const auto pause = dialstow::service::PauseAfterCycle(config->interval, false);
  EXPECT_GE(now + pause, now + std::chrono::days{365});
}

}  // namespace
