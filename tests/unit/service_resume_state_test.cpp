// The state a restarted watch resumes from, the ledger's lines and each
// change source's own: what each writes reads back the same, and anything
// it did not write reads as none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/changes/binlog_position.h"
#include "service/changes/polling_position.h"
#include "service/plan/resume_state.h"

namespace {

using dialstow::service::BinlogResume;
using dialstow::service::CacheCounters;
using dialstow::service::DecodeBinlogResume;
using dialstow::service::DecodePollingPosition;
using dialstow::service::DecodeState;
using dialstow::service::EncodeBinlogResume;
using dialstow::service::EncodePollingPosition;
using dialstow::service::EncodeState;
using dialstow::service::PollingPosition;
using dialstow::service::ResumeState;
using dialstow::service::StateFits;

PollingPosition SamplePolling() {
  PollingPosition position;
  // The stamps differ from each other, so two swapped fields would show. The one for queues holds
  // a percent sign, a space, an equals sign, a line feed, a control byte and a high byte, which
  // would upset a format of lines and spaces if written as they are.
  position.stamps = {.tenantsUpdated = "2026-01-01 10:00:00.000001",
                     .userExtensionsUpdated = "",
                     .userSettingsUpdated = "2026-01-01 10:00:02",
                     .queuesUpdated = "100% =odd\nstamp\x01\xff",
                     .conferencesUpdated = "2026-01-01 10:00:04",
                     .trunksUpdated = "2026-01-01 10:00:05"};
  // A missing time and an empty one are both here and must come back as different things.
  position.times.time = {"2026-01-01 10:00:00", std::nullopt, "", "x y",
                         "2026-01-01 10:00:04", std::nullopt};
  position.times.recent = {true, false, false, true, false, false};
  // The space in the identity is deliberate: it is written as %20, and a garbled case below
  // searches for that exact spelling.
  position.times.server =
      dialstow::service::DatabaseServer{.identity = "db1 :3306:7", .started = 1765700000};
  position.times.openWrites = {{.id = "421", .started = "2026-01-01 10:00:01"},
                               {.id = "9", .started = "2026-01-01 09:59:59"}};
  // These names sort as "Extension Counts" before "zones". The out-of-order case below relies on
  // it by renaming zones to Ab, which would have to come first.
  position.times.tables["Extension Counts"] = {.time = "2026-01-01 10:00:06", .recent = true};
  position.times.tables["zones"] = {.time = std::nullopt, .recent = false};
  position.times.routines["load_tenantinfo"] = {.time = "2026-01-01 09:00:00", .recent = false};
  position.times.routines["load_userinfo"] = {.time = "2026-01-01 09:00:01", .recent = true};
  return position;
}

ResumeState Sample() {
  ResumeState state;
  state.database = "db1.example:3306/pbxconf";
  state.cache = CacheCounters{.identity = {"4242", 1765800000}, .evictions = 3, .flushes = 1};
  // One day, 86400 seconds, after the cache's start. Other tests search for this number as text,
  // so a change here must be made there too.
  state.recordsExpire = 1765886400;
  // The ledger carries the source's part as text that is already encoded. No load times are set,
  // which the load time test needs for its state without that line.
  state.source = EncodePollingPosition(SamplePolling());
  return state;
}

TEST(ResumeState, what_is_written_reads_back_the_same) {
  const ResumeState state = Sample();
  const std::string text = EncodeState(state);
  auto back = DecodeState(text);
  // Stops the test here on failure, since reading an empty optional in the next check would be
  // undefined.
  ASSERT_TRUE(back.has_value()) << text;
  EXPECT_EQ(*back, state);
  // The source's lines follow the ledger's as the source wrote them.
  EXPECT_NE(text.find("\nexpires 1765886400\n" + state.source), std::string::npos) << text;
  // Decodes the part that went through the ledger, not the original, so both layers are shown to
  // keep each byte.
  auto polling = DecodePollingPosition(back->source);
  ASSERT_TRUE(polling.has_value()) << back->source;
  EXPECT_EQ(*polling, SamplePolling());
  // Empty stamps and missing times too; and no source part at all.
  auto empty = DecodePollingPosition(EncodePollingPosition(PollingPosition{}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, PollingPosition{});
  // The ledger accepts an empty source part, although the polling decoder refuses an empty text.
  // Whether a source can resume is therefore decided by its own decoder.
  auto bare = DecodeState(EncodeState(ResumeState{}));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, ResumeState{});
}

// A follower of the binary log writes the server it follows, with its
// start, and the position; an empty position (a log with no transaction
// yet) survives the trip, and each source refuses the other's part.
TEST(ResumeState, each_source_reads_back_its_own_part_only) {
  for (const std::string position : {"0-1-42", "0-1-42,7-3-9", ""}) {
    const BinlogResume resume{
        .server = dialstow::service::DatabaseServer{.identity = "db1:3306:1", .started = 17},
        .logServer = "db1:3306:1",
        .logPosition = position};
    const std::string text = EncodeBinlogResume(resume);
    // The equals sign marks a value as present, so an empty position is still written as a lone
    // "=". A line that lacks the field altogether is refused below.
    EXPECT_EQ(text, "server =db1:3306:1 17\nbinlog =db1:3306:1 =" + position + "\n");
    auto back = DecodeBinlogResume(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, resume);
    // A part written by one kind of source must not be taken for the other's after a change of
    // source.
    EXPECT_FALSE(DecodePollingPosition(text).has_value());
  }
  // An unknown server is a valid state, not a garbled one, and must come back as none inside a
  // decoded result.
  BinlogResume noStart{.server = std::nullopt, .logServer = "db1:3306:1", .logPosition = "0-1-1"};
  EXPECT_EQ(DecodeBinlogResume(EncodeBinlogResume(noStart)), noStart);
  EXPECT_FALSE(DecodeBinlogResume(EncodePollingPosition(SamplePolling())).has_value());
  // Each text breaks one rule. An empty log server is refused even though an empty log position is
  // accepted, and a further line after the expected two spoils the whole part.
  const std::vector<std::pair<const char*, std::string>> garbled = {
      {"log_line_without_position", "server -\nbinlog =db:1\n"},
      {"log_line_without_server", "server -\nbinlog = =0-1-2\n"},
      {"no_server_line", "binlog =db:1 =0-1-2\n"},
      {"a_line_more", "server -\nbinlog =db:1 =0-1-2\nwrite =1 =x\n"},
      {"server_start_not_a_number", "server =db:1 x\nbinlog =db:1 =0-1-2\n"},
      {"empty", ""},
  };
  for (const auto& [name, text] : garbled) {
    EXPECT_FALSE(DecodeBinlogResume(text).has_value()) << name;
  }
}

// When each dataset was last loaded goes on one line after the expiry; a
// state that knows none leaves the line out.
TEST(ResumeState, load_times_line_only_when_one_is_known) {
  const std::string without = EncodeState(Sample());
  EXPECT_EQ(without.find("\nloaded "), std::string::npos) << without;
  ResumeState state = Sample();
  // The five times are told apart by place only, so an unknown one is written as a dash; leaving
  // it out would shift the later ones to the wrong dataset.
  state.loadedAt = {1765800100, std::nullopt, 1765800200, 1765800300, 1765800400};
  const std::string text = EncodeState(state);
  // The search runs on into the source's first line, which pins the load times between the expiry
  // and the source's part.
  EXPECT_NE(text.find("\nexpires 1765886400\nloaded 1765800100 - 1765800200 1765800300 "
                      "1765800400\ntable "),
            std::string::npos)
      << text;
  auto back = DecodeState(text);
  ASSERT_TRUE(back.has_value()) << text;
  EXPECT_EQ(*back, state);
  // A text without the line is still good and reads as no time known for any dataset.
  auto none = DecodeState(without);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->loadedAt, dialstow::service::DatasetsLoadedAt{});
}

struct Garbled {
  const char* name;
  std::string text;
};

// A text with one thing changed from good.
std::string Replaced(const std::string& good, const std::string& from, const std::string& to) {
  std::string out = good;
  // Only the first match is changed. A pattern that is not found fails the test, because the
  // unchanged good text would otherwise be handed on as a garbled one.
  auto at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // The check above does not end the function, and std::string::replace throws when given npos as
  // its position.
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

TEST(ResumeState, garbled_state_reads_as_none) {
  const std::string good = EncodeState(Sample());
  auto replaced = [&](const std::string& from, const std::string& to) {
    return Replaced(good, from, to);
  };
  // A state has one accepted spelling: %64 stands for a plain "d" and is refused because that byte
  // needs no escape, just as 03 and +3 are refused for 3. A text cut anywhere, even by its last
  // line feed, must read as none and not as a shorter state.
  const std::vector<Garbled> cases = {
      {"empty", ""},
      {"cut_short", good.substr(0, good.size() / 2)},
      {"no_final_line_feed", good.substr(0, good.size() - 1)},
      {"another_version", replaced("dialstow-state 2", "dialstow-state 3")},
      {"the_first_version", replaced("dialstow-state 2", "dialstow-state 1")},
      {"escape_of_a_plain_byte", replaced("=db1", "=%64b1")},
      {"number_with_a_leading_zero", replaced(" 3 1\n", " 03 1\n")},
      {"number_with_a_plus", replaced(" 3 1\n", " +3 1\n")},
      {"cache_counter_not_a_number", replaced(" 3 1\n", " 3 x\n")},
      {"expiry_not_a_number", replaced("expires 1765886400", "expires 17658864x0")},
      {"expiry_missing", replaced("\nexpires 1765886400", "")},
      {"carriage_return", replaced("\n", "\r\n")},
      {"an_empty_line_of_the_source", good + "\n"},
      {"a_control_byte_in_the_source", good + "table \x01\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeState(c.text).has_value()) << c.name;

  // The sample has no load times, so a second good text is needed to garble that line.
  ResumeState timed = Sample();
  timed.loadedAt = {1765800100, std::nullopt, 1765800200, 1765800300, 1765800400};
  const std::string withTimes = EncodeState(timed);
  // Must match the encoder's output for the times above to the byte, or Replaced finds nothing and
  // fails.
  const std::string line = "\nloaded 1765800100 - 1765800200 1765800300 1765800400\n";
  auto timesReplaced = [&](const std::string& to) { return Replaced(withTimes, line, to); };
  // Exactly five fields are wanted, so four and six are both refused. Five dashes are refused too,
  // since a state that knows no time is written without the line.
  const std::vector<Garbled> timesCases = {
      {"load_times_one_short", timesReplaced("\nloaded 1 2 3 4\n")},
      {"load_times_one_more", timesReplaced("\nloaded 1 2 3 4 5 6\n")},
      {"load_time_not_a_number", timesReplaced("\nloaded 1 2 x 4 5\n")},
      {"load_times_none_known", timesReplaced("\nloaded - - - - -\n")},
  };
  for (const auto& c : timesCases) EXPECT_FALSE(DecodeState(c.text).has_value()) << c.name;
}

TEST(PollingPosition, garbled_part_reads_as_none) {
  const std::string good = EncodePollingPosition(SamplePolling());
  auto replaced = [&](const std::string& from, const std::string& to) {
    return Replaced(good, from, to);
  };
  // The order of lines is part of the format: tables in their fixed order, writes before other
  // objects, those before routines, and names sorted within a kind. In the bad escape, 100%25%20
  // turns into 100%2%20, where "2%" is no pair of hex digits; %2f fails for its lower-case digit.
  const std::vector<Garbled> cases = {
      {"empty", ""},
      {"cut_short", good.substr(0, good.size() / 2)},
      {"no_final_line_feed", good.substr(0, good.size() - 1)},
      {"objects_out_of_order", replaced("other =zones", "other =Ab")},
      {"routine_before_other", replaced("other =zones", "routine =zz")},
      {"write_after_other", good + "write =1 =x\n"},
      {"server_start_not_a_number", replaced(" 1765700000\n", " x\n")},
      {"no_server_line", replaced("server =db1%20:3306:7 1765700000\n", "")},
      {"a_line_more", good + "table extra =x - 0\n"},
      {"tables_out_of_order", replaced("table tenants", "table trunks")},
      {"bad_escape", replaced("%25", "%2")},
      {"lower_case_escape", replaced("%25", "%2f")},
      {"value_without_its_mark", replaced("=2026-01-01%2010:00:04", "2026-01-01%2010:00:04")},
      {"recent_not_a_flag", replaced(" 1\n", " yes\n")},
      {"a_log_position", replaced("\nwrite =421", "\nbinlog =d =0-1-2\nwrite =421")},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodePollingPosition(c.text).has_value()) << c.name;
}

// The database named by a state's first lines, whatever follows them: a
// state of another version still tells whose it is.
TEST(ResumeState, origin_from_the_first_lines) {
  using dialstow::service::StateOrigin;
  const std::string good = EncodeState(Sample());
  // A want of std::nullopt means that the text does not tell whose state it is.
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  };
  // Only the header and the database line have to be good; "cache x" would fail a full decode but
  // is ignored here. Headers 1 and 2 are both accepted, while DecodeState refuses 1, so a state
  // can name its database and still be of no use for resuming.
  const std::vector<Case> cases = {
      {"whole", good, "db1.example:3306/pbxconf"},
      {"later_lines_of_another_layout", good.substr(0, good.find("table")) + "other\n",
       "db1.example:3306/pbxconf"},
      {"escaped", "dialstow-state 2\ndatabase =a%20b\ncache x\n", "a b"},
      // A state an earlier version wrote still tells whose it is.
      {"the_first_version", "dialstow-state 1\ndatabase =a\ncache x\n", "a"},
      {"another_header", "dialstow-state 3\ndatabase =a\ncache x\n", std::nullopt},
      {"no_database_line", "dialstow-state 1\ncache =a\nx\n", std::nullopt},
      {"garbled_value", "dialstow-state 1\ndatabase a\nx\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(StateOrigin(c.text), c.want) << c.name;
}

TEST(ResumeState, state_fits_only_the_same_database_and_an_unchanged_cache) {
  const ResumeState state = Sample();
  CacheCounters same = state.cache;
  // One second before the expiry is the last moment at which the state still fits; the case where
  // now equals the expiry must fail.
  same.now = state.recordsExpire - 1;
  // Works on a copy, so each case differs from the fitting counters in just the field it changes.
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
  // Process id and start time must both match, since a restarted cache may get the same id again.
  // Evictions and flushes must be equal because either means that records may be gone, whereas the
  // memory limit is not compared.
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
