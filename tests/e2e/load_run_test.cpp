// `dialstow load` as the built binary against a database and a memcached of
// the test's own: the order of its log lines, what it stores, and its exit
// status when the database or the cache cannot be used.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/database.h"
#include "support/memcached.h"
#include "support/paths.h"
#include "support/run.h"
#include "support/sample_pbx.h"

namespace {

using testsupport::RunOptions;

// The log line's level and message: the text between the label and the
// first field (every line carries app=dialstow, the first field by name
// unless a capital-letter field sorts before it; the service writes none).
struct Line {
  std::string level, message, whole;
};

std::vector<Line> Lines(const std::string& err) {
  std::vector<Line> out;
  std::istringstream in(testsupport::StripColours(err));
  for (std::string text; std::getline(in, text);) {
    Line l;
    l.whole = text;
    auto first = text.find(' ');
    if (first != std::string::npos && text.size() >= first + 4) {
      l.level = text.substr(first + 1, 3);
      std::string rest = text.size() > first + 5 ? text.substr(first + 5) : "";
      auto app = rest.find(" app=dialstow");
      rest = rest.substr(0, app);
      while (!rest.empty() && rest.back() == ' ') rest.pop_back();
      l.message = rest;
    }
    out.push_back(l);
  }
  return out;
}

class LoadRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mc.Running()) << mc.Log();
    testsupport::LoadSamplePbx(db);
  }

  RunOptions Options() {
    auto login = testsupport::TestLogin();
    RunOptions o;
    o.env = {{"DBHOST", "127.0.0.1"},
             {"DBUSER", login.user},
             {"PASSWORD", login.password},
             {"DATABASE", db.Name()},
             {"MEMCACHED", mc.Address()}};
    return o;
  }

  testsupport::TestDatabase db{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  testsupport::MemcachedServer mc;
};

TEST_F(LoadRun, debug_lines_come_in_the_documented_order) {
  auto r = testsupport::Run({"load", "--verbose", "debug"}, Options());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  auto lines = Lines(r.err);
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, "DBG") << l.whole;
    EXPECT_NE(l.whole.find(" app=dialstow"), std::string::npos) << l.whole;
  }

  std::vector<std::string> messages;
  for (const auto& l : lines) messages.push_back(l.message);
  ASSERT_GE(messages.size(), 30u) << r.err;

  // Before the loaders: the dump, set-up, the status read, the probe and
  // the stamps, in this order.
  std::vector<std::string> head = {
      "config {dbhost:127.0.0.1 dbport:3306 dbuser:" + testsupport::TestLogin().user +
          " database:" + db.Name() + " dbtls:off dbca: memcached:" + mc.Address() +
          " verbose:debug interval:10 reload:3600 filter: item: metrics: maxage:0 changes:poll "
          "serverid:0}",
      "no configuration file",
      "func setup",
      "func GetSystemInfo",
      "func GetDBStatusAndEdition",
      "func Ping",
      "cacheLoaded"};
  for (int i = 0; i < 6; ++i) head.push_back("func GetTimestamp");
  head.push_back("func GetTimestamps");
  ASSERT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + std::ssize(head)), head);
  EXPECT_NE(lines[6].whole.find(" cacheLoaded=false"), std::string::npos) << lines[6].whole;

  // After them: the cycle, the action and the run.
  std::vector<std::string> tail = {"func Load", "func loadCmd", "func main"};
  ASSERT_EQ(std::vector<std::string>(messages.end() - 3, messages.end()), tail);

  // Right before the end of the cycle: the removal of stale records, a
  // count line and a timing line for each dataset, in the datasets' order.
  std::vector<std::string> removal;
  for (const char* prefix : {"sw:u", "sw:t", "sw:q", "sw:c", "sw:tr"}) {
    removal.insert(removal.end(), 2, std::string("func removeStale ") + prefix);
  }
  const std::size_t removalAt = messages.size() - 3 - removal.size();
  ASSERT_EQ(std::vector<std::string>(messages.begin() + static_cast<std::ptrdiff_t>(removalAt),
                                     messages.end() - 3),
            removal);
  for (std::size_t i = removalAt; i < messages.size() - 3; i += 2) {
    EXPECT_NE(lines[i].whole.find(" count=0"), std::string::npos) << lines[i].whole;
    EXPECT_NE(lines[i + 1].whole.find(" secs="), std::string::npos) << lines[i + 1].whole;
  }

  // In between: each dataset's query, count and timing lines, in that
  // order for each, the datasets interleaved as their workers ran.
  std::vector<std::string> middle(messages.begin() + std::ssize(head),
                                  messages.begin() + static_cast<std::ptrdiff_t>(removalAt));
  ASSERT_EQ(middle.size(), 15u) << r.err;
  for (const char* proc : {"load_userinfo", "load_tenantinfo", "load_queueinfo",
                           "load_conferenceinfo", "load_trunkinfo"}) {
    std::string statement = std::string("call ") + proc;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < middle.size(); ++i) {
      const Line& l = lines[head.size() + i];
      if (middle[i] == "query" &&
          l.whole.find("query=\"" + statement + "\"") != std::string::npos) {
        at.push_back(i);
      }
      if (middle[i] == "func loadCacheFromQuery " + statement) at.push_back(i);
    }
    ASSERT_EQ(at.size(), 3u) << statement;
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
    EXPECT_NE(lines[head.size() + at[1]].whole.find(" count="), std::string::npos);
    EXPECT_NE(lines[head.size() + at[2]].whole.find(" secs="), std::string::npos);
  }
  EXPECT_TRUE(mc.Get("sw:u:acme-201").has_value());
  EXPECT_EQ(mc.Get("sw:loaded"), "1");
}

TEST_F(LoadRun, info_run_writes_nothing_and_stores_everything) {
  auto r = testsupport::Run({"load"}, Options());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mc.Get("sw:q:globex-helpdesk"),
            "name,tenant,extension,strategy,timeout,wrapup_time,max_len,members,moh_class|"
            "globex-helpdesk,globex,6000,rrmemory,25,10,20,globex-1001;globex-1002;globex-1003,"
            "jazz");
  EXPECT_EQ(mc.Get("sw:c:initech-tps"),
            "conference,tenant,extension,pin,admin_pin,max_members,record|initech-tps,initech,80,,,"
            "10,0");
}

// Characters beyond the Basic Multilingual Plane in a key and a value reach
// the cache as the server's bytes, so two users whose names differ only
// there keep two records. (A column label cannot hold one: the server keeps
// identifiers and result metadata in three-byte UTF-8 and sends "?" for it;
// the header carries multi-byte characters up to that range.)
TEST_F(LoadRun, four_byte_characters_round_trip_through_load_and_list) {
  const std::string phone = "ph-\U0001F4DE";      // ph-📞
  const std::string zoe = "Zo\u00eb \U0001F600";  // Zoë 😀
  const std::string header = "shown \u20ac\u2713";
  db.Exec(
      "CREATE TABLE quad (name VARCHAR(40) CHARACTER SET utf8mb4, "
      "display VARCHAR(40) CHARACTER SET utf8mb4)");
  db.Exec("INSERT INTO quad VALUES ('" + phone + "', '" + zoe + "'), ('ph-?', 'plain')");
  db.Exec("DROP PROCEDURE load_userinfo");
  db.Exec("CREATE PROCEDURE load_userinfo() SELECT name, display AS `" + header +
          "` FROM quad ORDER BY name");

  auto load = testsupport::Run({"load"}, Options());
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(mc.Get("sw:u:" + phone), "name," + header + "|" + phone + "," + zoe);
  EXPECT_EQ(mc.Get("sw:u:ph-?"), "name," + header + "|ph-?,plain");

  RunOptions item = Options();
  item.env["ITEM"] = "sw:u:" + phone;
  auto shown = testsupport::Run({"list"}, item);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "name," + header + "|" + phone + "," + zoe + "\n");

  RunOptions keys = Options();
  keys.env["FILTER"] = "ITEM sw:u:ph-";
  auto listed = testsupport::Run({"list"}, keys);
  EXPECT_EQ(listed.status, 0) << listed.err;
  std::vector<std::string> got;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"sw:u:ph-?", "sw:u:" + phone}));
}

// A login of its own for the failure table, with a password that can be
// searched for in the output without meeting anything else, and global
// read rights so that an unknown schema reads as such.
class EchoLogin {
 public:
  explicit EchoLogin(testsupport::TestDatabase& admin) : admin_(admin) {
    std::string tag = std::to_string(getpid());
    user = "dsecho_" + tag;
    password = "Pw-echo-" + tag + "-Zq";
    narrow = "dsnarrow_" + tag;
    for (const char* host : {"127.0.0.1", "localhost"}) {
      std::string who = "'" + user + "'@'" + host + "'";
      admin_.Exec("CREATE USER IF NOT EXISTS " + who + " IDENTIFIED BY '" + password + "'");
      admin_.Exec("GRANT SELECT, EXECUTE ON *.* TO " + who);
      // A user named like the password, with a password of its own: a
      // login as it with the first password is refused in words that
      // hold the name (a user the server does not know is refused in
      // words of its choosing).
      admin_.Exec("CREATE USER IF NOT EXISTS '" + password + "'@'" + host +
                  "' IDENTIFIED BY 'not-" + tag + "'");
      // A least-privileged loader: rights on one schema of its own and
      // nothing beyond, as an operator grants them.
      std::string narrowWho = "'" + narrow + "'@'" + host + "'";
      admin_.Exec("CREATE USER IF NOT EXISTS " + narrowWho + " IDENTIFIED BY '" + password + "'");
      admin_.Exec("GRANT SELECT, EXECUTE ON `dsnarrow_" + tag + "`.* TO " + narrowWho);
    }
  }
  ~EchoLogin() {
    for (const char* host : {"127.0.0.1", "localhost"}) {
      admin_.Exec("DROP USER IF EXISTS '" + user + "'@'" + host + "'");
      admin_.Exec("DROP USER IF EXISTS '" + password + "'@'" + host + "'");
      admin_.Exec("DROP USER IF EXISTS '" + narrow + "'@'" + host + "'");
    }
  }
  EchoLogin(const EchoLogin&) = delete;
  EchoLogin& operator=(const EchoLogin&) = delete;

  std::string user, password, narrow;

 private:
  testsupport::TestDatabase& admin_;
};

struct DownCase {
  const char* name;
  std::map<std::string, std::string> env;  // "{pw}" stands for the login's password
  std::vector<std::string> setup;          // "{pw}" as well
  std::string message;
  std::string error;  // the field as written; "{user}", "{narrow}", "{db}", "{pw}" filled in
};

std::string Fill(std::string text, const std::map<std::string, std::string>& words) {
  for (const auto& [word, value] : words) {
    for (auto at = text.find(word); at != std::string::npos;
         at = text.find(word, at + value.size())) {
      text.replace(at, word.size(), value);
    }
  }
  return text;
}

// Every way the status read can fail names its cause in the error field,
// in the pool's words, and no password reaches either stream: neither the
// one given nor the real one, also where the server's own text holds it.
TEST_F(LoadRun, unusable_database_names_its_cause_and_never_the_password) {
  EchoLogin login(db);
  ASSERT_FALSE(HasFailure());
  const std::string refused =
      "\"Error 1045 (28000): Access denied for user '{user}'@'127.0.0.1' "
      "(using password: YES) (TLS is off: a user who must log in over TLS is refused in these "
      "words too)\"";
  const std::vector<DownCase> cases = {
      {"wrong_password",
       {{"PASSWORD", "{pw}-wrong"}},
       {},
       "could not connect to the database",
       refused},
      {"password_echoed_as_user_name",
       {{"DBUSER", "{pw}"}},
       {},
       "could not connect to the database",
       "\"Error 1045 (28000): Access denied for user '***'@'127.0.0.1' (using password: YES)"
       " (TLS is off: a user who must log in over TLS is refused in these words too)\""},
      {"unknown_schema",
       {{"DATABASE", "dialstow_no_such_schema"}},
       {},
       "could not connect to the database",
       "\"Error 1049 (42000): Unknown database 'dialstow_no_such_schema'\""},
      {"no_server",
       {{"DBHOST", "127.0.0.9"}},
       {},
       "could not connect to the database",
       "\"Error 2002: Can't connect to server on '127.0.0.9' (115) (tried 127.0.0.9 port "
       "3306)\""},
      {"no_server_on_the_port",
       {{"DBPORT", "1"}},
       {},
       "could not connect to the database",
       "\"Error 2002: Can't connect to server on '127.0.0.1' (115) (tried 127.0.0.1 port 1)\""},
      {"no_password_set",
       {{"PASSWORD", ""}},
       {},
       "could not connect to the database",
       "\"Error 1045 (28000): Access denied for user '{user}'@'127.0.0.1' (using password: NO)"
       " (TLS is off: a user who must log in over TLS is refused in these words too)"
       " (no password is set: it goes in PASSWORD in /etc/default/dialstow)\""},
      {"misspelt_schema_for_a_least_privileged_user",
       {{"DBUSER", "{narrow}"}, {"DATABASE", "{narrow}x"}},
       {},
       "permission denied",
       "\"Error 1044 (42000): Access denied for user '{narrow}'@'127.0.0.1' to database "
       "'{narrow}x' (a misspelt database setting, or a grant on this database missing)\""},
      {"missing_table",
       {},
       {"DROP TABLE pbxconf_version"},
       "could not connect to the database",
       "\"Error 1146 (42S02): Table '{db}.pbxconf_version' doesn't exist\""},
      {"error_in_the_middle_of_the_probe",
       {},
       {"DROP TABLE pbxconf_version", "CREATE TABLE probe_rows (id INT PRIMARY KEY)",
        "INSERT INTO probe_rows VALUES (1), (2), (3)",
        "CREATE FUNCTION probe_type(x INT) RETURNS VARCHAR(8) DETERMINISTIC BEGIN IF x = 2 THEN "
        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'row 2 holds {pw}'; END IF; RETURN 'M'; END",
        "CREATE VIEW pbxconf_version AS SELECT probe_type(id) AS system_type FROM probe_rows "
        "ORDER BY id"},
       "unknown database error",
       "\"Error 1644 (45000): row 2 holds ***\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::TestDatabase caseDb(tc.name);
    testsupport::LoadSamplePbx(caseDb);
    const std::map<std::string, std::string> words = {{"{pw}", login.password},
                                                      {"{user}", login.user},
                                                      {"{narrow}", login.narrow},
                                                      {"{db}", caseDb.Name()}};
    for (const auto& sql : tc.setup) caseDb.Exec(Fill(sql, words));
    auto options = Options();
    options.env["DBUSER"] = login.user;
    options.env["PASSWORD"] = login.password;
    options.env["DATABASE"] = caseDb.Name();
    for (const auto& [k, v] : tc.env) options.env[k] = Fill(v, words);

    auto r = testsupport::Run({"load"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "error in dbstatus\n");
    auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].level, "ERR");
    EXPECT_EQ(lines[0].message, tc.message);
    auto at = lines[0].whole.find(" error=");
    ASSERT_NE(at, std::string::npos) << lines[0].whole;
    EXPECT_EQ(lines[0].whole.substr(at + 7), Fill(tc.error, words));
    for (const std::string& secret : {login.password, options.env["PASSWORD"]}) {
      if (secret.empty()) continue;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    }
    EXPECT_EQ(mc.Get("foo"), std::nullopt) << "no cycle may run";
  }
}

// A user missing SELECT or EXECUTE on the schema reaches the server: its
// lines say "permission denied" with the server's words, not that the
// connection failed.
TEST_F(LoadRun, refused_grant_is_permission_denied_not_a_failed_connection) {
  const std::string user = "dsgrant_" + std::to_string(getpid());
  const std::string password = "Pw-grant-" + std::to_string(getpid());
  const std::string who = "'" + user + "'@'127.0.0.1'";
  struct GrantCase {
    const char* name;
    std::string grant;
    std::string out;
    std::vector<std::string> errors;  // the error fields, in any order
  };
  auto denied = [&](const std::string& right, const std::string& what) {
    return "\"Error " + std::string(right == "SELECT" ? "1142" : "1370") + " (42000): " + right +
           " command denied to user '" + user + "'@'127.0.0.1' for " + what + "\"";
  };
  const std::vector<GrantCase> cases = {
      {.name = "execute_only",
       .grant = "EXECUTE",
       .out = "error in dbstatus\n",
       .errors = {denied("SELECT", "table `" + db.Name() + "`.`pbxconf_version`")}},
      {.name = "select_only",
       .grant = "SELECT",
       .out = "",
       .errors = {denied("execute", "routine '" + db.Name() + ".load_conferenceinfo'"),
                  denied("execute", "routine '" + db.Name() + ".load_queueinfo'"),
                  denied("execute", "routine '" + db.Name() + ".load_tenantinfo'"),
                  denied("execute", "routine '" + db.Name() + ".load_trunkinfo'"),
                  denied("execute", "routine '" + db.Name() + ".load_userinfo'")}},
  };
  for (const GrantCase& c : cases) {
    SCOPED_TRACE(c.name);
    db.Exec("CREATE USER " + who + " IDENTIFIED BY '" + password + "'");
    db.Exec("GRANT " + c.grant + " ON `" + db.Name() + "`.* TO " + who);
    auto options = Options();
    options.env["DBUSER"] = user;
    options.env["PASSWORD"] = password;
    auto r = testsupport::Run({"load"}, options);
    db.Exec("DROP USER " + who);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    std::vector<std::string> errors;
    for (const Line& line : Lines(r.err)) {
      EXPECT_EQ(line.level, "ERR") << line.whole;
      EXPECT_EQ(line.message, "permission denied") << line.whole;
      auto at = line.whole.find(" error=");
      ASSERT_NE(at, std::string::npos) << line.whole;
      errors.push_back(line.whole.substr(at + 7));
    }
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(mc.Get("sw:loaded"), std::nullopt);
  }
}

TEST_F(LoadRun, failing_dataset_fails_the_run_but_loads_the_rest) {
  db.Exec("DROP PROCEDURE load_trunkinfo");
  auto r = testsupport::Run({"load"}, Options());
  EXPECT_EQ(r.status, 1);
  auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0].message,
            "Error 1305 (42000): PROCEDURE " + db.Name() + ".load_trunkinfo does not exist");
  EXPECT_TRUE(mc.Get("sw:u:acme-201").has_value());
  EXPECT_TRUE(mc.Get("sw:t:acme").has_value());
}

// A load that fails partway through a dataset has replaced some of the
// records an earlier load's marker covers, and stale ones stay beside
// them: the marker goes, and the error line is the one of any failed load.
TEST_F(LoadRun, load_failing_partway_removes_the_earlier_marker) {
  ASSERT_EQ(testsupport::Run({"load"}, Options()).status, 0);
  ASSERT_EQ(mc.Get("sw:loaded"), "1");
  // Row 30's uncorrelated subquery finds two rows: the server sends 29 rows,
  // then an error in place of the 30th.
  db.Exec("DROP PROCEDURE load_trunkinfo");
  db.Exec(
      "CREATE PROCEDURE load_trunkinfo() SELECT CONCAT('t', seq) AS name, "
      "IF(seq = 30, (SELECT seq FROM seq_1_to_2), seq) AS n FROM seq_1_to_50");
  auto r = testsupport::Run({"load"}, Options());
  EXPECT_EQ(r.status, 1);
  auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0].message, "Error 1242 (21000): Subquery returns more than 1 row");
  EXPECT_EQ(mc.Get("sw:tr:t29"), "name,n|t29,29");
  EXPECT_EQ(mc.Get("sw:tr:t30"), std::nullopt);
  EXPECT_EQ(mc.Get("sw:loaded"), std::nullopt);
  EXPECT_EQ(mc.Get("sw:state"), std::nullopt);
}

// One cache, one database: `load` and `watch` of another database over a
// cache that holds this one's state refuse, with one error line naming
// both and status 1, and leave this database's marker and state alone.
// Without the refusal the load would replace the records and the watch
// would run until killed.
TEST_F(LoadRun, cache_of_another_database_is_refused_by_load_and_watch) {
  ASSERT_EQ(testsupport::Run({"load"}, Options()).status, 0);
  const auto state = mc.Get("sw:state");
  ASSERT_TRUE(state.has_value());
  testsupport::TestDatabase other("refused_other");
  for (const char* file : {"schema.sql", "procedures.sql", "sample.sql"}) {
    other.LoadFile(testsupport::SourceDir() + "/db/" + file);
  }
  RunOptions o = Options();
  o.env["DATABASE"] = other.Name();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"load"}, std::vector<std::string>{"watch", "--interval", "1"}}) {
    SCOPED_TRACE(args[0]);
    auto r = testsupport::Run(args, o);
    EXPECT_EQ(r.status, 1);
    auto lines = Lines(r.err);
    // A watch names the lock it holds before its first cycle; a load takes none.
    if (args[0] == "watch") {
      ASSERT_FALSE(lines.empty()) << r.err;
      EXPECT_EQ(lines[0].message, "holding the watch lock") << r.err;
      EXPECT_NE(lines[0].whole.find(" lock=dialstow:"), std::string::npos) << lines[0].whole;
      lines.erase(lines.begin());
    }
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].message,
              "the cache holds the state of another database: clear the cache, or fix the "
              "database or cache setting");
    EXPECT_NE(lines[0].whole.find(" database=127.0.0.1:3306/" + other.Name()), std::string::npos)
        << lines[0].whole;
    EXPECT_NE(lines[0].whole.find(" cacheHolds=127.0.0.1:3306/" + db.Name()), std::string::npos)
        << lines[0].whole;
    EXPECT_EQ(mc.Get("sw:loaded"), "1");
    EXPECT_EQ(mc.Get("sw:state"), state);
  }
}

TEST_F(LoadRun, stopped_cache_fails_the_run) {
  mc.Stop();
  auto r = testsupport::Run({"load"}, Options());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0].message, "dial tcp " + mc.Address() + ": connect: connection refused");
}

}  // namespace

// A cache address whose port is named but empty is refused before anything
// is stored or read, by every command that reaches the cache, the way
// unusable database parameters are: one error line, status 1, no timing
// line. The listing reads the address through the same parser.
TEST_F(LoadRun, empty_cache_port_is_refused_by_every_command) {
  struct Case {
    std::string memcached;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:", {"load"}},
      {"127.0.0.1:", {"watch", "--interval", "1"}},
      {"[::1]:", {"load"}},
      {"127.0.0.1:", {"list"}},
      {"127.0.0.1:", {"list", "--item", "sw:t:acme"}},
      {"127.0.0.1::" + std::to_string(mc.Port()), {"list"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.memcached + " " + tc.args[0]);
    auto options = Options();
    options.env["MEMCACHED"] = tc.memcached;
    options.timeout = std::chrono::seconds(10);
    auto r = testsupport::Run(tc.args, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].level, "ERR");
    EXPECT_EQ(lines[0].message, "memcached address \"" + tc.memcached + "\" names an empty port");
  }
  EXPECT_EQ(mc.Get("foo"), std::nullopt) << "no cycle may run";
}

// A cache setting that no client can use ends load and watch alike at
// start, with the reason: one error line, status 1, nothing stored. Under
// watch it once ran for ever, failing every cycle.
TEST_F(LoadRun, unusable_cache_setting_ends_load_and_watch_at_start) {
  const std::string port = std::to_string(mc.Port());
  struct Case {
    std::string memcached;
    std::string message;  // ending in "(": its start
  };
  const std::vector<Case> cases = {
      {"localhost",
       "memcached address \"localhost\" names no port: write it as host:port, [IPv6]:port or a "
       "socket path"},
      {"", "memcached is empty: name the cache server as host:port, [IPv6]:port or a socket path"},
      {"127.0.0.1:abc",
       "memcached address \"127.0.0.1:abc\": the port \"abc\" is not a number, nor a service "
       "the system knows"},
      {"127.0.0.1:99999",
       "memcached address \"127.0.0.1:99999\": the port 99999 is out of range, 1 to 65535"},
      {"cache.invalid:" + port, "memcached address \"cache.invalid:" + port +
                                    "\": the host \"cache.invalid\" does not resolve ("},
      {"localhost:" + port + ",127.0.0.1:" + port,
       "memcached: the servers \"localhost:" + port + "\" and \"127.0.0.1:" + port +
           "\" are one server, 127.0.0.1:" + port + ", listed twice"},
  };
  for (const auto& tc : cases) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"load"}, std::vector<std::string>{"watch", "--interval", "1"}}) {
      SCOPED_TRACE("\"" + tc.memcached + "\" " + args[0]);
      auto withSetting = args;
      withSetting.push_back("--memcached=" + tc.memcached);
      auto options = Options();
      options.timeout = std::chrono::seconds(10);
      auto r = testsupport::Run(withSetting, options);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      auto lines = Lines(r.err);
      ASSERT_EQ(lines.size(), 1u) << r.err;
      EXPECT_EQ(lines[0].level, "ERR");
      if (tc.message.ends_with("(")) {
        EXPECT_EQ(lines[0].message.substr(0, tc.message.size()), tc.message);
      } else {
        EXPECT_EQ(lines[0].message, tc.message);
      }
    }
  }
  EXPECT_EQ(mc.Get("foo"), std::nullopt) << "no cycle may run";
}
