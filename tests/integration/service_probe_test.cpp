// The database status read and the cache probe against real servers: what
// the system type becomes, which fixed texts a failure logs, and what the
// probe writes and reads.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "integration/service_fixture.h"

namespace {

using dialstow::service::CycleKind;

// Each test builds a state on a real database or memcached server, runs one read, probe or load,
// and compares the result with the captured log, the process's stdout or the cache's content. The
// status tests call ReadStatus through a service rebuilt on a chosen pool, the ping tests drive a
// CacheLedger straight over the fixture's memcached client, and the last test runs whole load
// cycles. The log capture is shared by a test's steps, so it is cleared between preparing a state
// and acting on it wherever the exact lines count. Starting values differ from the expected ones,
// so that a call which changes nothing fails.
struct StatusCase {
  const char* name;
  std::vector<std::string> setup;
  bool want_status;
  std::string want_system_type;
  std::vector<std::string> want_errors;
  // Compared once for each error line, so a case that expects no errors never uses it.
  std::string want_cause;  // the error line's field as written, "{db}" for the case's schema
};

// What follows "error=" on a line; the field sorts last of those the
// status read writes.
std::string ErrorField(const std::string& line) {
  // Takes everything up to the end of the line, quotes included, which is why the expected causes
  // carry their own quotes.
  auto at = line.find(" error=");
  // Without the check, npos + 7 would wrap round to 6 and return an unrelated part of the line;
  // the fixed text makes the mismatch readable instead.
  return at == std::string::npos ? std::string("<no error field>") : line.substr(at + 7);
}

// Replaces the first placeholder only and returns text without one unchanged, so every expected
// cause can pass through here.
std::string WithDb(std::string text, const std::string& db) {
  auto at = text.find("{db}");
  if (at != std::string::npos) text.replace(at, 4, db);
  return text;
}

// system_type allows NULL so that a case can store one, and the other columns fill themselves, so
// inserts name system_type alone. The ids follow insertion order: of 'M', 'X', 'S' the last row is
// 'S'.
const char* kVersionTable =
    "CREATE TABLE pbxconf_version (id INT AUTO_INCREMENT PRIMARY KEY, version VARCHAR(32) NOT NULL "
    "DEFAULT '1', system_type VARCHAR(8) NULL)";

class Probe : public servicetest::ServiceTest {};

TEST_F(Probe, status_and_edition_from_the_system_type) {
  // In the last case the view calls boom for ids 1 to 3: id 1 yields 'M', id 2 raises the error.
  // The expected edition is still empty, so a value from a result that broke off must not be
  // reported.
  const std::vector<StatusCase> cases = {
      {.name = "no_rows_is_an_empty_edition",
       .setup = {kVersionTable},
       .want_status = true,
       .want_system_type = "",
       .want_errors = {},
       .want_cause = ""},
      {.name = "last_of_several_rows",
       .setup = {kVersionTable,
                 "INSERT INTO pbxconf_version (system_type) VALUES ('M'), ('X'), ('S')"},
       .want_status = true,
       .want_system_type = "S",
       .want_errors = {},
       .want_cause = ""},
      {.name = "upper_s",
       .setup = {kVersionTable, "INSERT INTO pbxconf_version (system_type) VALUES ('S')"},
       .want_status = true,
       .want_system_type = "S",
       .want_errors = {},
       .want_cause = ""},
      {.name = "lower_s_kept_as_is",
       .setup = {kVersionTable, "INSERT INTO pbxconf_version (system_type) VALUES ('s')"},
       .want_status = true,
       .want_system_type = "s",
       .want_errors = {},
       .want_cause = ""},
      {.name = "trailing_blank_kept",
       .setup = {kVersionTable, "INSERT INTO pbxconf_version (system_type) VALUES ('S ')"},
       .want_status = true,
       .want_system_type = "S ",
       .want_errors = {},
       .want_cause = ""},
      {.name = "empty_text_is_valid",
       .setup = {kVersionTable, "INSERT INTO pbxconf_version (system_type) VALUES ('')"},
       .want_status = true,
       .want_system_type = "",
       .want_errors = {},
       .want_cause = ""},
      {.name = "null_system_type",
       .setup = {kVersionTable, "INSERT INTO pbxconf_version (system_type) VALUES ('M'), (NULL)"},
       .want_status = false,
       .want_system_type = "",
       .want_errors = {"could not get system information from the database"},
       .want_cause = "\"system_type is NULL\""},
      {.name = "missing_table",
       .setup = {},
       .want_status = false,
       .want_system_type = "",
       .want_errors = {"could not connect to the database"},
       .want_cause = "\"Error 1146 (42S02): Table '{db}.pbxconf_version' doesn't exist\""},
      {.name = "row_stream_breaks_off",
       .setup =
           {"CREATE TABLE t (id INT PRIMARY KEY)", "INSERT INTO t VALUES (1), (2), (3)",
            "CREATE FUNCTION boom(x INT) RETURNS VARCHAR(8) DETERMINISTIC BEGIN IF x = 2 THEN "
            "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'broken'; END IF; RETURN 'M'; END",
            "CREATE VIEW pbxconf_version AS SELECT boom(id) AS system_type FROM t ORDER BY id"},
       .want_status = false,
       .want_system_type = "",
       .want_errors = {"unknown database error"},
       .want_cause = "\"Error 1644 (45000): broken\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A database for each case keeps one case's pbxconf_version from reaching the next;
    // missing_table depends on finding none.
    testsupport::TestDatabase caseDb(tc.name);
    auto pool = store::MysqlPool::Open(testsupport::TestParams(caseDb.Name()));
    ASSERT_TRUE(pool) << pool.error().text;
    // Starts as up with edition M, so a failing case shows that the read itself reports down and
    // empties the edition.
    Rebuild({.up = true, .systemType = "M"}, nullptr, *pool);
    for (const auto& sql : tc.setup) caseDb.Exec(sql);
    capture.Clear();

    // GoogleTest allows one stdout capture at a time, so it must be ended before the next case
    // starts another.
    testing::internal::CaptureStdout();
    const auto read = changes->ReadStatus();
    const bool status = read.up;
    const std::string systemType = read.systemType;
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(status, tc.want_status);
    EXPECT_EQ(systemType, tc.want_system_type);
    EXPECT_EQ(out, tc.want_status ? "" : "error in dbstatus\n");
    EXPECT_EQ(capture.Messages("ERR"), tc.want_errors);
    // The comparison above has already fixed the number of error messages, so an absent error line
    // cannot slip past this loop.
    for (const auto& line : capture.LinesAt("ERR")) {
      EXPECT_EQ(ErrorField(line.whole), WithDb(tc.want_cause, caseDb.Name()));
    }
    // Both debug lines are expected in this order whether the read succeeds or fails.
    EXPECT_EQ(capture.Messages("DBG"),
              (std::vector<std::string>{"func GetSystemInfo", "func GetDBStatusAndEdition"}));
    (*pool)->Close();
  }
}

TEST_F(Probe, wrong_password_is_a_failed_status) {
  auto params = testsupport::TestParams(db.Name());
  // A suffix makes the password wrong whatever the configured one is.
  params.password += "-wrong";
  auto pool = store::MysqlPool::Open(params);
  // Opening the pool succeeds even with a wrong password; the refusal only shows in ReadStatus.
  ASSERT_TRUE(pool);
  Rebuild({.up = true, .systemType = "M"}, nullptr, *pool);
  testing::internal::CaptureStdout();
  const auto read = changes->ReadStatus();
  const bool status = read.up;
  const std::string systemType = read.systemType;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error in dbstatus\n");
  EXPECT_FALSE(status);
  EXPECT_EQ(systemType, "");
  EXPECT_EQ(capture.Messages("ERR"), std::vector<std::string>{"could not connect to the database"});
  for (const auto& line : capture.LinesAt("ERR")) {
    EXPECT_EQ(ErrorField(line.whole),
              "\"Error 1045 (28000): Access denied for user '" + params.user +
                  "'@'127.0.0.1' (using password: YES)"
                  " (TLS is off: a user who must log in over TLS is refused in these words too)\"");
  }
  // Looks through lines of every level, not just the errors, for the password the pool was given.
  for (const auto& line : capture.Lines()) {
    EXPECT_EQ(line.whole.find(params.password), std::string::npos) << line.whole;
  }
}

struct PingCase {
  const char* name;
  std::optional<std::string> marker;  // nullopt: no marker item
  bool want_loaded;
};

TEST_F(Probe, ping_reports_the_loaded_marker) {
  const std::vector<PingCase> cases = {
      {"marker_present", "1", true},
      {"marker_with_empty_value_counts", "", true},
      {"marker_with_other_value_counts", "yes", true},
      {"marker_absent", std::nullopt, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The marker of the case before would otherwise still be there when marker_absent runs.
    mc.FlushAll();
    // Another value under foo first, so that the "bar" read back below must come from the probe.
    ASSERT_TRUE(mc.Set("foo", "something else"));
    if (tc.marker) {
      ASSERT_TRUE(mc.Set("sw:loaded", *tc.marker));
    }
    capture.Clear();
    dialstow::service::MemcacheItems items(mcClient);
    dialstow::service::CacheLedger ledger(items, nullptr);
    // A missing marker is an ordinary result, not an error; only its presence counts, so an empty
    // value is found as well.
    auto loaded = ledger.Probe();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
    EXPECT_EQ(*loaded == dialstow::service::Marker::kFound, tc.want_loaded);
    EXPECT_EQ(mc.Get("foo"), "bar");
    EXPECT_EQ(capture.Messages("DBG"), std::vector<std::string>{"func Ping"});
    EXPECT_TRUE(capture.Messages("ERR").empty());
  }
}

TEST_F(Probe, ping_fails_on_a_stopped_cache) {
  mc.Stop();
  dialstow::service::MemcacheItems items(mcClient);
  dialstow::service::CacheLedger ledger(items, nullptr);
  auto loaded = ledger.Probe();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text, "dial tcp " + mc.Address() + ": connect: connection refused");
  EXPECT_TRUE(capture.Messages("ERR").empty()) << "the probe leaves the logging to the cycle";
}

// While the status is false every cycle probes again; a failed probe
// empties the edition and ends the cycle before the cache is touched.
TEST_F(Probe, load_probes_again_while_status_is_false) {
  LoadSample();
  // The database now says S while both rebuilt services start from M, so an S seen later was read
  // from the database.
  db.Exec("UPDATE pbxconf_version SET system_type = 'S'");
  auto params = testsupport::TestParams(db.Name());
  // The credentials stay valid and only the schema is missing, so the pool opens and the status
  // read fails.
  params.database = db.Name() + "_missing";
  auto broken = store::MysqlPool::Open(params);
  ASSERT_TRUE(broken);
  Rebuild({.up = false, .systemType = "M"}, nullptr, *broken);

  testing::internal::CaptureStdout();
  EXPECT_FALSE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error in dbstatus\n");
  EXPECT_FALSE(svc->Database().up);
  EXPECT_EQ(svc->Database().systemType, "");
  // A probe would have left "bar" under foo.
  EXPECT_EQ(mc.Get("foo"), std::nullopt) << "the cache must not be probed";
  EXPECT_EQ(mc.Get("sw:loaded"), std::nullopt);

  // The database back, for a service whose status is still down.
  Rebuild({.up = false, .systemType = "M"});
  capture.Clear();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(svc->Load(CycleKind::kPartial).whole);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(svc->Database().up);
  EXPECT_EQ(svc->Database().systemType, "S");
  // The bare prefix is the whole key here; with edition M each tenant has a key of its own, such
  // as sw:t:acme. The load therefore used the edition it had just read.
  EXPECT_TRUE(mc.Get("sw:t:").has_value()) << "edition S loads tenants unkeyed";
  (*broken)->Close();
}

}  // namespace
