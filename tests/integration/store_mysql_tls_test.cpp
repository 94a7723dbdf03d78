// The pool's link to a server of the test's own on another port: TLS off,
// required and verified (against the right CA, a wrong one, and a host name
// the certificate does not carry), a user that must log in over TLS, and
// ed25519 logins; and TLS required of a server that offers none.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "integration/store_mysql_fixture.h"
#include "store/mysql_pool.h"
#include "support/database.h"
#include "support/private_database.h"

namespace {

using mysqltest::ReadAll;

// Starts private database servers and checks how pools with different TLS modes link to them. One
// server offers TLS and has two kinds of user, one that must use TLS and one that logs in with
// ed25519; the other offers no TLS and records logins and statements in a table. MysqlPool::Open
// only examines the parameters, so link failures surface at the first query, and the tests look
// for them there. On success the session's cipher, as the server reports it, tells whether the
// link is encrypted. The servers live for a whole test suite, so their users and log are shared by
// its tests.
const std::string kPassword = "Tls-pw-4417";
// The case that expects this text puts it at the end of error_prefix, so the prefix comparison
// covers it and the suffix stays empty.
const std::string kOffHint =
    " (TLS is off: a user who must log in over TLS is refused in these words too)";

// The process id sets the user names of one test process apart from those of another running at
// the same time.
std::string Suffix() { return std::to_string(::getpid()); }
std::string TlsUser() { return "tls_" + Suffix(); }
std::string EdUser() { return "ed_" + Suffix(); }

// One server serves all tests of the suite, since starting one for each would repeat the setup. It
// is held in a static pointer because the suite hooks are static, and each test must leave the
// users as it found them.
class MysqlTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testsupport::PrivateDatabaseServer();
    // Returning here leaves the pointer set but the server not running; SetUp then fails each test
    // before its body, so no test uses a server without users.
    if (!server_->Running()) return;
    server_->Sql("CREATE USER '" + TlsUser() + "'@'127.0.0.1' IDENTIFIED BY '" + kPassword +
                 "' REQUIRE SSL;\n"
                 "GRANT SELECT ON *.* TO '" +
                 TlsUser() +
                 "'@'127.0.0.1';\n"
                 "CREATE USER '" +
                 EdUser() + "'@'127.0.0.1' IDENTIFIED VIA ed25519 USING PASSWORD('" + kPassword +
                 "');\n"
                 "GRANT SELECT ON *.* TO '" +
                 EdUser() + "'@'127.0.0.1';\n");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_ != nullptr && server_->Running()); }

  static testsupport::PrivateDatabaseServer* server_;
};

testsupport::PrivateDatabaseServer* MysqlTls::server_ = nullptr;

// A case sets either encrypted, when the query must succeed, or the error parts, when it must
// fail. The members with {} can be left out of the designated initializers, and an unset encrypted
// is what selects the failure branch.
struct LinkCase {
  const char* name;
  std::string host;
  std::string user;
  std::string password;
  store::TlsMode tls;
  std::string ca_file{};
  // On success: whether the session runs over TLS. On failure: the start
  // of the error (the TLS library's own words follow) and its end.
  std::optional<bool> encrypted{};
  std::string error_prefix{};
  std::string error_suffix{};
};

// The cipher of the session as the server sees it: empty without TLS.
const char* kCipher =
    "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
    "WHERE VARIABLE_NAME = 'SSL_CIPHER'";

TEST_F(MysqlTls, links_as_the_tls_mode_asks) {
  const std::string ca = server_->CaFile();
  const std::string other = server_->OtherCaFile();
  // Builds the tail that a failed verification must carry. It names both the CA file and the host,
  // because either can be the cause: the two failing cases differ from the good one in just one of
  // them.
  auto hint = [](const std::string& file, const std::string& host) {
    return " (the server's certificate must be signed by the CA in \"" + file +
           "\" and name the host \"" + host + "\")";
  };
  const std::vector<LinkCase> cases = {
      {.name = "required_by_address",
       .host = "127.0.0.1",
       .user = TlsUser(),
       .password = kPassword,
       .tls = store::TlsMode::kRequired,
       .encrypted = true},
      {.name = "verify_by_the_certificates_name",
       .host = "localhost",
       .user = TlsUser(),
       .password = kPassword,
       .tls = store::TlsMode::kVerify,
       .ca_file = ca,
       .encrypted = true},
      {.name = "verify_against_a_wrong_ca_fails",
       .host = "localhost",
       .user = TlsUser(),
       .password = kPassword,
       .tls = store::TlsMode::kVerify,
       .ca_file = other,
       .error_prefix = "Error 2026: TLS/SSL error: ",
       .error_suffix = hint(other, "localhost")},
      {.name = "verify_against_a_name_the_certificate_lacks_fails",
       .host = "127.0.0.1",
       .user = TlsUser(),
       .password = kPassword,
       .tls = store::TlsMode::kVerify,
       .ca_file = ca,
       .error_prefix = "Error 2026: TLS/SSL error: ",
       .error_suffix = hint(ca, "127.0.0.1")},
      {.name = "tls_off_for_a_user_that_requires_it_fails",
       .host = "127.0.0.1",
       .user = TlsUser(),
       .password = kPassword,
       .tls = store::TlsMode::kOff,
       .error_prefix = "Error 1045 (28000): Access denied for user '" + TlsUser() +
                       "'@'127.0.0.1' (using password: YES)" + kOffHint,
       .error_suffix = ""},
      {.name = "ed25519_without_tls",
       .host = "127.0.0.1",
       .user = EdUser(),
       .password = kPassword,
       .tls = store::TlsMode::kOff,
       .encrypted = false},
      {.name = "ed25519_inside_verified_tls",
       .host = "localhost",
       .user = EdUser(),
       .password = kPassword,
       .tls = store::TlsMode::kVerify,
       .ca_file = ca,
       .encrypted = true},
      {.name = "ed25519_wrong_password_fails",
       .host = "127.0.0.1",
       .user = EdUser(),
       .password = kPassword + "-wrong",
       .tls = store::TlsMode::kRequired,
       .error_prefix = "Error 1045 (28000): Access denied for user '" + EdUser() +
                       "'@'127.0.0.1' (using password: YES)",
       .error_suffix = ""},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = store::MysqlPool::Open({.host = c.host,
                                        .port = server_->Port(),
                                        .user = c.user,
                                        .password = c.password,
                                        .database = "",
                                        .tls = c.tls,
                                        .ca_file = c.ca_file});
    // Open must succeed even for links that are bound to fail, because it makes no connection; the
    // failure belongs to ReadAll below.
    ASSERT_TRUE(pool) << pool.error().text;
    auto read = ReadAll(**pool, kCipher);
    // This tests whether encrypted is set, not its value. ed25519_without_tls holds false and
    // still comes in here, where the cipher must then be empty.
    if (c.encrypted) {
      ASSERT_TRUE(read) << read.error().text;
      ASSERT_EQ(read->rows.size(), 1u);
      ASSERT_TRUE(read->rows[0][0]);
      EXPECT_EQ(!read->rows[0][0]->empty(), *c.encrypted) << *read->rows[0][0];
      continue;
    }
    ASSERT_FALSE(read);
    const std::string& text = read.error().text;
    EXPECT_EQ(text.rfind(c.error_prefix, 0), 0u) << text;
    // The text must be at least as long as both parts together, so that prefix and suffix cannot
    // overlap. With an empty suffix a text equal to the prefix is long enough. The subtraction of
    // 1 cannot wrap because the failing cases all have a prefix.
    EXPECT_GT(text.size(), c.error_prefix.size() + c.error_suffix.size() - 1) << text;
    // min guards against a text shorter than the suffix: the unsigned difference would wrap, and
    // substr would throw instead of letting the check report. For an empty suffix this compares ""
    // with "".
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), c.error_suffix.size())),
              c.error_suffix)
        << text;
    EXPECT_EQ(text.find(c.password), std::string::npos) << text;
    // A connection that failed to log in must not stay in the count of open ones.
    EXPECT_EQ((*pool)->OpenCount(), 0u);
  }
}

// The port is the one given: the users of this server do not exist on the
// shared server behind the default port.
TEST_F(MysqlTls, port_picks_the_server) {
  store::MysqlParams params{.host = "127.0.0.1",
                            .port = server_->Port(),
                            .user = EdUser(),
                            .password = kPassword,
                            .database = "",
                            .tls = store::TlsMode::kOff,
                            .ca_file = ""};
  auto pool = store::MysqlPool::Open(params);
  ASSERT_TRUE(pool) << pool.error().text;
  // The server states its own port, so this shows where the session ended up and not merely what
  // the client was told.
  EXPECT_EQ(mysqltest::Single(**pool, "SELECT @@port"), std::to_string(server_->Port()));

  // Nothing but the port changes. A second server must be listening on 3306 at the same address,
  // and its refusal of this user is the proof that another server answered.
  params.port = 3306;
  auto shared = store::MysqlPool::Open(params);
  ASSERT_TRUE(shared) << shared.error().text;
  auto read = ReadAll(**shared, "SELECT 1");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().text.find("Access denied for user '" + EdUser() + "'"), std::string::npos)
      << read.error().text;
}

// A server without TLS, where `required` must not fall back to clear text:
// a client that only asks the library to insist on TLS is let through when
// it does not check the certificate as well.
class MysqlWithoutTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testsupport::PrivateDatabaseServer({.tls = testsupport::ServerTls::kNone});
    if (!server_->Running()) return;
    // The log goes to a table so that Logged can read it with SQL. It must be switched on before
    // the tests connect, or their logins would leave no trace and a count of 0 would prove
    // nothing.
    std::string sql =
        "SET GLOBAL log_output = 'TABLE';\n"
        "SET GLOBAL general_log = 1;\n";
    // Each case has a user of its own. The log is never emptied between cases, so with a shared
    // user the logins of one would show up in the counts of the other.
    for (const std::string& user : {RequiredUser(), OffUser()}) {
      sql += "CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY '" + kPassword + "';\n" +
             "GRANT SELECT ON *.* TO '" + user + "'@'127.0.0.1';\n";
    }
    server_->Sql(sql);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_ != nullptr && server_->Running()); }

  static std::string RequiredUser() { return "required_" + Suffix(); }
  static std::string OffUser() { return "off_" + Suffix(); }

  // How many logins and statements of `user` the server's general log holds,
  // read as the instance's own administrator.
  static std::pair<std::string, std::string> Logged(const std::string& user) {
    // This connection is logged as well, but under the administrator's name, so it does not
    // disturb the counts for user.
    const testsupport::DbLogin admin = testsupport::TestLogin();
    auto pool = store::MysqlPool::Open({.host = "127.0.0.1",
                                        .port = server_->Port(),
                                        .user = admin.user,
                                        .password = admin.password,
                                        .database = ""});
    if (!pool) {
      // ASSERT macros cannot be used in a function that returns a value, so the failure is
      // recorded and a pair of empty strings returned. These match no expected login count, so the
      // caller fails too.
      ADD_FAILURE() << pool.error().text;
      return {};
    }
    // Statement entries in the log do not name the user. The login entries do, as user@host, so
    // their thread ids are collected first and the statements are then counted by thread. The "@"
    // ends the user name in the pattern, so a longer name with the same beginning does not match.
    const std::string threads =
        "SELECT thread_id FROM mysql.general_log WHERE command_type = 'Connect' AND "
        "CONVERT(argument USING utf8mb4) LIKE '" +
        user + "@%'";
    return {mysqltest::Single(**pool, "SELECT COUNT(*) FROM (" + threads + ") AS t"),
            mysqltest::Single(**pool,
                              "SELECT COUNT(*) FROM mysql.general_log WHERE command_type = "
                              "'Query' AND thread_id IN (" +
                                  threads + ")")};
  }

  static testsupport::PrivateDatabaseServer* server_;
};

testsupport::PrivateDatabaseServer* MysqlWithoutTls::server_ = nullptr;

TEST_F(MysqlWithoutTls, required_refuses_a_server_that_answers_in_clear) {
  struct Case {
    const char* name;
    std::string user;
    store::TlsMode tls;
    // When set, this is the whole message and not a prefix, since the text comes from the pool's
    // own check and has no variable part.
    std::optional<std::string> error;  // nullopt: the session runs, in clear
    // Where TLS is required, not even the login (the user name and the
    // answer to the password challenge) may reach a server without it.
    const char* logins;
    bool statements_sent;
  };
  // The pair shows that the zero means something: the same server and log yield one login for the
  // user with TLS off, so "0" for the other is not just a log that records nothing.
  const std::vector<Case> cases = {
      {.name = "required_is_refused_before_any_statement",
       .user = RequiredUser(),
       .tls = store::TlsMode::kRequired,
       .error = "Error 2026: TLS/SSL error: the server did not encrypt the connection, and TLS "
                "is required (closed before any statement)",
       .logins = "0",
       .statements_sent = false},
      {.name = "off_runs_in_clear",
       .user = OffUser(),
       .tls = store::TlsMode::kOff,
       .error = std::nullopt,
       .logins = "1",
       .statements_sent = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = store::MysqlPool::Open({.host = "127.0.0.1",
                                        .port = server_->Port(),
                                        .user = c.user,
                                        .password = kPassword,
                                        .database = "",
                                        .tls = c.tls});
    ASSERT_TRUE(pool) << pool.error().text;
    auto read = ReadAll(**pool, kCipher);
    if (c.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text, *c.error);
      EXPECT_EQ((*pool)->OpenCount(), 0u);
      // The pool's own count of logins must agree with the server's log, which is read further
      // down.
      EXPECT_EQ((*pool)->Logins(), 0u);
    } else {
      ASSERT_TRUE(read) << read.error().text;
      ASSERT_EQ(read->rows.size(), 1u);
      ASSERT_TRUE(read->rows[0][0]);
      EXPECT_EQ(*read->rows[0][0], "");
    }
    (*pool)->Close();
    // Read through a new connection after the pool under test is closed, so no more of its
    // statements can follow.
    const auto [logins, statements] = Logged(c.user);
    EXPECT_EQ(logins, c.logins);
    // Only zero or not zero is compared, because the number of statements a session sends, beyond
    // the one query here, is not what the test is about.
    EXPECT_EQ(statements != "0", c.statements_sent) << statements;
  }
}

}  // namespace
