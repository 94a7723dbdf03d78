// `dialstow load` over the database link settings, against a MariaDB of the
// test's own on another port with a certificate the test made and a user
// that must log in over TLS: the load runs with TLS required and verified,
// and a wrong CA, a host name the certificate lacks or TLS off end in one
// clear line and status 1; against a server that offers no TLS, `required`
// refuses in one line and status 1 too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/memcached.h"
#include "support/private_database.h"
#include "support/run.h"
#include "support/sample_pbx.h"

namespace {

const std::string kPassword = "Tls-load-8812";

// A private server holding the sample PBX in schema, and a login of the
// test's own that may read it (over TLS only, when require is " REQUIRE SSL").
testsupport::PrivateDatabaseServer* StartSampleServer(testsupport::ServerTls tls,
                                                      const std::string& schema,
                                                      const std::string& user,
                                                      const std::string& require) {
  auto* server = new testsupport::PrivateDatabaseServer({.tls = tls});
  if (!server->Running()) return server;
  server->Sql("CREATE DATABASE " + schema + ";\nCREATE USER '" + user +
              "'@'127.0.0.1' IDENTIFIED BY '" + kPassword + "'" + require +
              ";\nGRANT SELECT, EXECUTE ON " + schema + ".* TO '" + user + "'@'127.0.0.1';\n");
  server->Sql(testsupport::SamplePbxSql(), schema);
  return server;
}

class TlsLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ =
        StartSampleServer(testsupport::ServerTls::kOffered, "pbxconf_tls", User(), " REQUIRE SSL");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_ != nullptr && server_->Running()); }

  static std::string User() { return "tlsload_" + std::to_string(::getpid()); }

  static testsupport::PrivateDatabaseServer* server_;
};

testsupport::PrivateDatabaseServer* TlsLoad::server_ = nullptr;

struct LoadCase {
  const char* name;
  std::map<std::string, std::string> env;  // on top of user, password, port, schema
  int status;
  std::string out;
  // The one error line's message and the start and end of its error field;
  // empty for a load that succeeds.
  std::string message{};
  std::string error_start{};
  std::string error_end{};
};

TEST_F(TlsLoad, load_runs_over_tls_and_refuses_what_it_cannot_trust) {
  const std::string ca = server_->CaFile();
  const std::string other = server_->OtherCaFile();
  const std::vector<LoadCase> cases = {
      {.name = "required",
       .env = {{"DBHOST", "127.0.0.1"}, {"DBTLS", "required"}},
       .status = 0,
       .out = ""},
      {.name = "verify",
       .env = {{"DBHOST", "localhost"}, {"DBTLS", "verify"}, {"DBCA", ca}},
       .status = 0,
       .out = ""},
      {.name = "verify_against_a_wrong_ca",
       .env = {{"DBHOST", "localhost"}, {"DBTLS", "verify"}, {"DBCA", other}},
       .status = 1,
       .out = "error in dbstatus\n",
       .message = "could not connect to the database",
       .error_start = "\"Error 2026: TLS/SSL error: ",
       .error_end = " (the server's certificate must be signed by the CA in \\\"" + other +
                    "\\\" and name the host \\\"localhost\\\")\""},
      {.name = "verify_against_a_name_the_certificate_lacks",
       .env = {{"DBHOST", "127.0.0.1"}, {"DBTLS", "verify"}, {"DBCA", ca}},
       .status = 1,
       .out = "error in dbstatus\n",
       .message = "could not connect to the database",
       .error_start = "\"Error 2026: TLS/SSL error: ",
       .error_end = " (the server's certificate must be signed by the CA in \\\"" + ca +
                    "\\\" and name the host \\\"127.0.0.1\\\")\""},
      {.name = "tls_off_for_a_user_that_requires_it",
       .env = {{"DBHOST", "127.0.0.1"}},
       .status = 1,
       .out = "error in dbstatus\n",
       .message = "could not connect to the database",
       .error_start = "\"Error 1045 (28000): Access denied for user '" + User() +
                      "'@'127.0.0.1' (using password: YES) (TLS is off: a user who must log in "
                      "over TLS is refused in these words too)\"",
       .error_end = ""},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::MemcachedServer mc;
    ASSERT_TRUE(mc.Running()) << mc.Log();
    testsupport::RunOptions options;
    options.env = {{"DBUSER", User()},
                   {"PASSWORD", kPassword},
                   {"DBPORT", std::to_string(server_->Port())},
                   {"DATABASE", "pbxconf_tls"},
                   {"MEMCACHED", mc.Address()},
                   {"NO_COLOR", "1"}};
    for (const auto& [k, v] : c.env) options.env[k] = v;
    auto r = testsupport::Run({"load"}, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
    if (c.message.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(mc.Get("sw:u:acme-201").has_value());
      EXPECT_EQ(mc.Get("sw:loaded"), "1");
      continue;
    }
    EXPECT_EQ(mc.Get("sw:loaded"), std::nullopt);
    // One line: time, level, message, then the fields.
    ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(" ERR " + c.message + " app=dialstow error="), std::string::npos) << r.err;
    const std::string error = r.err.substr(r.err.find(" error=") + 7, std::string::npos);
    const std::string field = error.substr(0, error.size() - 1);  // without the line feed
    EXPECT_EQ(field.rfind(c.error_start, 0), 0u) << field;
    ASSERT_GE(field.size(), c.error_end.size()) << field;
    EXPECT_EQ(field.substr(field.size() - c.error_end.size()), c.error_end) << field;
  }
}

// A server that offers no TLS at all: `required` refuses to load in clear,
// while `off` loads from the same server and user.
class PlainLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = StartSampleServer(testsupport::ServerTls::kNone, "pbxconf_plain", User(), "");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_ != nullptr && server_->Running()); }

  static std::string User() { return "plainload_" + std::to_string(::getpid()); }

  static testsupport::PrivateDatabaseServer* server_;
};

testsupport::PrivateDatabaseServer* PlainLoad::server_ = nullptr;

TEST_F(PlainLoad, required_refuses_a_server_without_tls) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_end;  // the end of the one error line; empty for a load
  };
  const std::vector<Case> cases = {
      {.name = "required",
       .args = {"load", "--dbtls", "required"},
       .status = 1,
       .out = "error in dbstatus\n",
       .err_end = " ERR could not connect to the database app=dialstow error=\"Error 2026: "
                  "TLS/SSL error: the server did not encrypt the connection, and TLS is "
                  "required (closed before any statement)\"\n"},
      {.name = "off", .args = {"load", "--dbtls", "off"}, .status = 0, .out = "", .err_end = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::MemcachedServer mc;
    ASSERT_TRUE(mc.Running()) << mc.Log();
    testsupport::RunOptions options;
    options.env = {{"DBUSER", User()},
                   {"PASSWORD", kPassword},
                   {"DBHOST", "127.0.0.1"},
                   {"DBPORT", std::to_string(server_->Port())},
                   {"DATABASE", "pbxconf_plain"},
                   {"MEMCACHED", mc.Address()},
                   {"NO_COLOR", "1"}};
    auto r = testsupport::Run(c.args, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.err_end.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(mc.Get("sw:loaded"), "1");
      continue;
    }
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    ASSERT_GE(r.err.size(), c.err_end.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.err_end.size()), c.err_end) << r.err;
    EXPECT_EQ(mc.Get("sw:loaded"), std::nullopt);
    EXPECT_FALSE(mc.Get("sw:u:acme-201").has_value());
  }
}

}  // namespace
