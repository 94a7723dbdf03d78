// The state a restarted watch resumes from: what it writes reads back the
// same, and anything it did not write reads as no state at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/plan/resume_state.h"

namespace {

using dialstow::service::CacheCounters;
using dialstow::service::DecodeState;
using dialstow::service::EncodeState;
using dialstow::service::ResumeState;
using dialstow::service::StateFits;

ResumeState Sample() {
  ResumeState state;
  state.database = "db1.example:3306/pbxconf";
  state.cache = CacheCounters{.identity = {"4242", 1765800000}, .evictions = 3, .flushes = 1};
  state.stamps = {.tenantsUpdated = "2026-01-01 10:00:00.000001",
                  .userExtensionsUpdated = "",
                  .userSettingsUpdated = "2026-01-01 10:00:02",
                  .queuesUpdated = "100% =odd\nstamp\x01\xff",
                  .conferencesUpdated = "2026-01-01 10:00:04",
                  .trunksUpdated = "2026-01-01 10:00:05"};
  state.times.time = {"2026-01-01 10:00:00", std::nullopt, "", "x y",
                      "2026-01-01 10:00:04", std::nullopt};
  state.times.recent = {true, false, false, true, false, false};
  state.times.server =
      dialstow::service::DatabaseServer{.identity = "db1 :3306:7", .started = 1765700000};
  state.times.openWrites = {{.id = "421", .started = "2026-01-01 10:00:01"},
                            {.id = "9", .started = "2026-01-01 09:59:59"}};
  state.times.tables["Extension Counts"] = {.time = "2026-01-01 10:00:06", .recent = true};
  state.times.tables["zones"] = {.time = std::nullopt, .recent = false};
  state.times.routines["load_tenantinfo"] = {.time = "2026-01-01 09:00:00", .recent = false};
  state.times.routines["load_userinfo"] = {.time = "2026-01-01 09:00:01", .recent = true};
  state.recordsExpire = 1765886400;
  return state;
}

TEST(ResumeState, what_is_written_reads_back_the_same) {
  const ResumeState state = Sample();
  const std::string text = EncodeState(state);
  auto back = DecodeState(text);
  ASSERT_TRUE(back.has_value()) << text;
  EXPECT_EQ(*back, state);
  // Empty stamps and missing times too.
  auto empty = DecodeState(EncodeState(ResumeState{}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, ResumeState{});
}

// A follower of the binary log adds one line after the server's; a polling
// run's state stays exactly what it was, and an empty position (a log with
// no transaction yet) survives the trip.
TEST(ResumeState, log_position_line_only_when_following_the_log) {
  const std::string polling = EncodeState(Sample());
  EXPECT_EQ(polling.find("\nbinlog "), std::string::npos) << polling;
  for (const std::string position : {"0-1-42", "0-1-42,7-3-9", ""}) {
    ResumeState state = Sample();
    state.logServer = "db1:3306:1";
    state.logPosition = position;
    const std::string text = EncodeState(state);
    EXPECT_NE(text.find("\nserver =db1%20:3306:7 1765700000\nbinlog =db1:3306:1 =" + position +
                        "\nwrite "),
              std::string::npos)
        << text;
    auto back = DecodeState(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, state);
  }
}

// When each dataset was last loaded goes on one line after the server's
// (and the log's); a state of an earlier version, without it, reads with
// none known, and a state that knows none leaves the line out.
TEST(ResumeState, load_times_line_only_when_one_is_known) {
  const std::string without = EncodeState(Sample());
  EXPECT_EQ(without.find("\nloaded "), std::string::npos) << without;
  ResumeState state = Sample();
  state.loadedAt = {1765800100, std::nullopt, 1765800200, 1765800300, 1765800400};
  const std::string text = EncodeState(state);
  EXPECT_NE(text.find("\nserver =db1%20:3306:7 1765700000\nloaded 1765800100 - 1765800200 "
                      "1765800300 1765800400\nwrite "),
            std::string::npos)
      << text;
  auto back = DecodeState(text);
  ASSERT_TRUE(back.has_value()) << text;
  EXPECT_EQ(*back, state);
  state.logServer = "db1:3306:1";
  state.logPosition = "0-1-42";
  auto following = DecodeState(EncodeState(state));
  ASSERT_TRUE(following.has_value());
  EXPECT_EQ(*following, state);
  auto earlier = DecodeState(without);
  ASSERT_TRUE(earlier.has_value());
  EXPECT_EQ(earlier->loadedAt, dialstow::service::DatasetsLoadedAt{});
}

TEST(ResumeState, garbled_state_reads_as_none) {
  const std::string good = EncodeState(Sample());
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = good;
    auto at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"cut_short", good.substr(0, good.size() / 2)},
      {"no_final_line_feed", good.substr(0, good.size() - 1)},
      {"another_version", replaced("dialstow-state 1", "dialstow-state 2")},
      {"objects_out_of_order", replaced("other =zones", "other =Ab")},
      {"routine_before_other", replaced("other =zones", "routine =zz")},
      {"write_after_other", good + "write =1 =x\n"},
      {"server_start_not_a_number", replaced(" 1765700000\n", " x\n")},
      {"no_server_line", replaced("\nserver =db1%20:3306:7 1765700000", "")},
      {"a_line_more", good + "table extra =x - 0\n"},
      {"tables_out_of_order", replaced("table tenants", "table trunks")},
      {"bad_escape", replaced("%25", "%2")},
      {"lower_case_escape", replaced("%25", "%2f")},
      {"escape_of_a_plain_byte", replaced("=db1", "=%64b1")},
      {"number_with_a_leading_zero", replaced(" 3 1\n", " 03 1\n")},
      {"number_with_a_plus", replaced(" 3 1\n", " +3 1\n")},
      {"value_without_its_mark", replaced("=2026-01-01%2010:00:04", "2026-01-01%2010:00:04")},
      {"recent_not_a_flag", replaced(" 1\n", " yes\n")},
      {"cache_counter_not_a_number", replaced(" 3 1\n", " 3 x\n")},
      {"expiry_not_a_number", replaced("expires 1765886400", "expires 17658864x0")},
      {"expiry_missing", replaced("\nexpires 1765886400", "")},
      {"carriage_return", replaced("\n", "\r\n")},
      {"log_line_without_position", replaced("\nwrite =421", "\nbinlog =db:1\nwrite =421")},
      {"log_line_without_server", replaced("\nwrite =421", "\nbinlog = =0-1-2\nwrite =421")},
      {"log_line_after_writes",
       replaced("\nother =Extension", "\nbinlog =d =0-1-2\nother =Extension")},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeState(c.text).has_value()) << c.name;

  ResumeState timed = Sample();
  timed.loadedAt = {1765800100, std::nullopt, 1765800200, 1765800300, 1765800400};
  const std::string withTimes = EncodeState(timed);
  const std::string line = "\nloaded 1765800100 - 1765800200 1765800300 1765800400\n";
  auto timesReplaced = [&](const std::string& to) {
    std::string out = withTimes;
    auto at = out.find(line);
    EXPECT_NE(at, std::string::npos) << withTimes;
    if (at != std::string::npos) out.replace(at, line.size(), to);
    return out;
  };
  const std::vector<Case> timesCases = {
      {"load_times_one_short", timesReplaced("\nloaded 1 2 3 4\n")},
      {"load_times_one_more", timesReplaced("\nloaded 1 2 3 4 5 6\n")},
      {"load_time_not_a_number", timesReplaced("\nloaded 1 2 x 4 5\n")},
      {"load_times_none_known", timesReplaced("\nloaded - - - - -\n")},
      {"load_times_after_writes", timesReplaced("\n") + "loaded 1 2 3 4 5\n"},
  };
  for (const auto& c : timesCases) EXPECT_FALSE(DecodeState(c.text).has_value()) << c.name;
}

// The database named by a state's first lines, whatever follows them: a
// state of another version still tells whose it is.
TEST(ResumeState, origin_from_the_first_lines) {
  using dialstow::service::StateOrigin;
  const std::string good = EncodeState(Sample());
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"whole", good, "db1.example:3306/pbxconf"},
      {"later_lines_of_another_layout", good.substr(0, good.find("table")) + "other\n",
       "db1.example:3306/pbxconf"},
      {"escaped", "dialstow-state 1\ndatabase =a%20b\ncache x\n", "a b"},
      {"another_header", "dialstow-state 2\ndatabase =a\ncache x\n", std::nullopt},
      {"no_database_line", "dialstow-state 1\ncache =a\nx\n", std::nullopt},
      {"garbled_value", "dialstow-state 1\ndatabase a\nx\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(StateOrigin(c.text), c.want) << c.name;
}

TEST(ResumeState, state_fits_only_the_same_database_and_an_unchanged_cache) {
  const ResumeState state = Sample();
  CacheCounters same = state.cache;
  same.now = state.recordsExpire - 1;
  auto with = [&](auto change) {
    CacheCounters c = same;
    change(c);
    return c;
  };
  struct Case {
    const char* name;
    std::string database;
    CacheCounters now;
    bool want;
  };
  const std::vector<Case> cases = {
      {"same", state.database, same, true},
      {"other_schema", "db1.example:3306/pbxconf2", same, false},
      {"other_host", "db2.example:3306/pbxconf", same, false},
      {"cache_restarted", state.database, with([](auto& c) { c.identity.pid = "4243"; }), false},
      {"cache_started_again_same_pid", state.database,
       with([](auto& c) { c.identity.started += 10; }), false},
      {"evicted_since", state.database, with([](auto& c) { ++c.evictions; }), false},
      {"flushed_since", state.database, with([](auto& c) { ++c.flushes; }), false},
      {"more_memory_is_no_loss", state.database, with([](auto& c) { c.limitMaxbytes = 1; }), true},
      {"records_expired", state.database, with([&](auto& c) { c.now = state.recordsExpire; }),
       false},
      {"records_long_expired", state.database,
       with([&](auto& c) { c.now = state.recordsExpire + 86400; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(StateFits(state, c.database, c.now), c.want) << c.name;
}

}  // namespace
