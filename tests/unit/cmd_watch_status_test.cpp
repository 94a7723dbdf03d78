// The status line that watch hands the service manager after each cycle:
// what it says for each kind of cycle, and that a failure's text, whatever
// it holds, stays one line of printable UTF-8 of bounded length.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "cmd/watch.h"

namespace {

using dialstow::cmd::CycleStatusText;
using dialstow::cmd::Database;
using dialstow::cmd::NextCycle;
using dialstow::service::CycleReport;

// Fills the broken-down time by hand, so no clock or time zone is read. tm_year counts from 1900
// and tm_mon from 0: 126 and 11 with day 15 give 2026-12-15, the date in the expected texts.
std::tm At(int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 15;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// Fields in order: full, failed, loaded, broken, records, refused, cause, notLoaded.
struct StatusCase {
  const char* name;
  CycleReport cycle;
  Database database;
  bool next_full;
  std::string want;
};

TEST(WatchStatus, says_what_each_kind_of_cycle_did) {
  // These two pieces spell the times the loop below passes, 10:32:05 and 10:32:15; change them
  // together. The standby row writes both times out itself.
  const std::string ended = "ended 2026-12-15 10:32:05: ";
  const std::string next = "; next cycle 2026-12-15 10:32:15";
  // The record counts appear once a dataset was loaded or failed, even as 0 and 0, and are left
  // out when both lists are empty. A cause follows "failed: " directly when no dataset is named,
  // else the names come first. The reason the cache does not count as loaded comes after the
  // counts.
  const std::vector<StatusCase> cases = {
      {"idle", CycleReport{}, Database::Up, false,
       "Last cycle (partial) " + ended + "nothing changed; database up" + next},
      {"loading", CycleReport{false, false, {"users", "queues"}, {}, 1234, 2, "", ""}, Database::Up,
       false,
       "Last cycle (partial) " + ended +
           "loaded users, queues; 1234 records, 2 refused; database up" + next},
      {"full_and_next_full",
       CycleReport{
           true, false, {"users", "tenants", "queues", "conferences", "trunks"}, {}, 9, 0, "", ""},
       Database::Up, true,
       "Last cycle (full) " + ended +
           "loaded users, tenants, queues, conferences, trunks; 9 records, 0 refused; database up" +
           next + " (full)"},
      {"database_down",
       CycleReport{false, true, {}, {}, 0, 0, "database: Error 2002: Can't connect", ""},
       Database::Down, false,
       "Last cycle (partial) " + ended +
           "failed: database: Error 2002: Can't connect; database down" + next},
      {"dataset_failed",
       CycleReport{
           true, true, {"users"}, {"trunks"}, 3, 0, "Error 1305 (42000): no such procedure", ""},
       Database::Down, false,
       "Last cycle (full) " + ended +
           "loaded users; failed trunks: Error 1305 (42000): no such procedure; 3 records, 0 "
           "refused; database down" +
           next},
      {"only_failed_datasets",
       CycleReport{false, true, {}, {"queues", "trunks"}, 0, 0, "Error 2013: Lost", ""},
       Database::Down, false,
       "Last cycle (partial) " + ended +
           "failed queues, trunks: Error 2013: Lost; 0 records, 0 refused; database down" + next},
      {"marker_held_back_after_loading",
       CycleReport{true, false, {"users"}, {}, 7, 0, "", "the cache evicted records\nduring"},
       Database::Up, false,
       "Last cycle (full) " + ended +
           "loaded users; 7 records, 0 refused; cache not loaded: the cache evicted records "
           "during; database up" +
           next},
      {"records_lost_with_nothing_changed", CycleReport{false, false, {}, {}, 0, 0, "", "flushed"},
       Database::Up, false,
       "Last cycle (partial) " + ended + "nothing changed; cache not loaded: flushed; database up" +
           next},
      {"standby",
       [] {
         // The flag is not among the eight fields the other rows list by position, so it is set by
         // name on a default report, in a lambda called on the spot.
         CycleReport standby;
         standby.standby = true;
         return standby;
       }(),
       Database::Up, false,
       "Standby at 2026-12-15 10:32:05: another watcher holds the lock and loads the cache; next "
       "try 2026-12-15 10:32:15"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        CycleStatusText(c.cycle, c.database, At(10, 32, 5), NextCycle{At(10, 32, 15), c.next_full}),
        c.want)
        << c.name;
  }
}

struct CauseCase {
  const char* name;
  std::string cause;
  std::string shown;
};

TEST(WatchStatus, cause_is_one_line_of_printable_text) {
  // The limit is 300 bytes, with "..." added after it. 299 letters and a two-byte character make
  // 301; a cut at 300 would leave half of it, so the text stops at 299. Each control character
  // becomes one blank and each invalid byte one question mark. The literal with \xff is split
  // because the b after it would be read as another hex digit.
  const std::vector<CauseCase> cases = {
      {"line_feeds_and_tabs_become_blanks", "first\nsecond\tthird\r", "first second third "},
      {"printable_utf8_stays", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"invalid_bytes_become_question_marks",
       "a\xff"
       "b\xc3",
       "a?b?"},
      {"escape_is_not_passed_on", "x\x1b[31my", "x [31my"},
      {"long_text_is_cut", std::string(400, 'e'), std::string(300, 'e') + "..."},
      {"cut_never_splits_a_character", std::string(299, 'e') + "\xc3\xa9",
       std::string(299, 'e') + "..."},
  };
  for (const auto& c : cases) {
    // A failed cycle with both lists empty puts the cause right behind "failed: ", where head
    // ends.
    CycleReport cycle{false, true, {}, {}, 0, 0, c.cause, ""};
    std::string text =
        CycleStatusText(cycle, Database::Down, At(1, 2, 3), NextCycle{At(1, 2, 4), false});
    const std::string head = "Last cycle (partial) ended 2026-12-15 01:02:03: failed: ";
    const std::string tail = "; database down; next cycle 2026-12-15 01:02:04";
    // Searching backwards from position 0 can match only there, which makes this a test for a
    // prefix.
    ASSERT_EQ(text.rfind(head, 0), 0u) << c.name;
    // Stops the test before the subtraction below, which is unsigned: with a text shorter than
    // both ends it would wrap to a huge length.
    ASSERT_GE(text.size(), head.size() + tail.size()) << c.name;
    EXPECT_EQ(text.substr(head.size(), text.size() - head.size() - tail.size()), c.shown) << c.name;
  }
}

}  // namespace
