// Which connection parameters Open refuses without contacting a server.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/mysql_pool.h"

namespace {

// Exercises two checks that need no server: MysqlPool::Open examining connection parameters, and
// ParseTlsMode turning a word into a TLS mode. The parameter cases start from values Open accepts,
// built by With or WithTls, and change what is under test, so a refusal points at that value. An
// empty expected error means Open must return a pool with no connections; otherwise the whole
// message and the error kind must match. The TLS cases do look at the local file system.
struct ParamCase {
  const char* name;
  store::MysqlParams params;
  std::string error;  // empty: accepted
};

// Arguments left out take values that Open accepts, so a case that varies the port must spell out
// the ones before it. The port stays 64 bits wide so that out-of-range numbers arrive unchanged:
// narrowed to 16 bits, 65536 would become 0 and the message would name the wrong port.
store::MysqlParams With(std::string host, std::string user = "dialstow",
                        std::string password = "dialstow", std::string database = "pbxconf",
                        std::int64_t port = 3306) {
  return store::MysqlParams{.host = std::move(host),
                            .port = port,
                            .user = std::move(user),
                            .password = std::move(password),
                            .database = std::move(database)};
}

// Host and login stay acceptable here, which leaves the mode and the CA file as the only grounds
// for a refusal.
store::MysqlParams WithTls(store::TlsMode tls, std::string ca_file) {
  store::MysqlParams params = With("db.example");
  params.tls = tls;
  params.ca_file = std::move(ca_file);
  return params;
}

const std::string kPrefix = "invalid database connection parameters: ";

TEST(MysqlPoolOpen, rejects_parameters_that_can_never_connect) {
  using namespace std::string_literals;
  // The s suffix matters for values with a NUL inside: "db\0x"s holds four bytes, while the plain
  // literal would be cut to "db" on its way into the std::string. /dev/null passes as a CA file
  // because Open asks whether the file can be read, not whether it holds a certificate.
  const std::vector<ParamCase> cases = {
      {"accepts_localhost", With("localhost"), ""},
      {"accepts_ipv4", With("127.0.0.1"), ""},
      {"accepts_ipv6_literal", With("::1"), ""},
      {"accepts_dotted_name_with_dash_underscore", With("db-1.pbx_site.example"), ""},
      {"accepts_empty_password", With("127.0.0.1", "dialstow", ""), ""},
      {"accepts_empty_user_and_database", With("127.0.0.1", "", "x", ""), ""},
      {"rejects_empty_host", With(""), kPrefix + "the host is empty"},
      {"rejects_host_with_leading_blank", With(" 127.0.0.1"),
       kPrefix + "the host \" 127.0.0.1\" is neither a host name nor an address"},
      {"rejects_host_with_trailing_newline", With("db\n"),
       kPrefix + "the host \"db\\x0a\" is neither a host name nor an address"},
      {"rejects_host_with_tab", With("db\thost"),
       kPrefix + "the host \"db\\x09host\" is neither a host name nor an address"},
      {"rejects_host_with_slash", With("/tmp/mysql.sock"),
       kPrefix + "the host \"/tmp/mysql.sock\" is neither a host name nor an address"},
      {"rejects_host_with_port", With("localhost:3306"),
       kPrefix + "the host \"localhost:3306\" is neither a host name nor an address"},
      {"rejects_host_with_user", With("me@db"),
       kPrefix + "the host \"me@db\" is neither a host name nor an address"},
      {"rejects_host_with_nul", With("db\0x"s),
       kPrefix + "the host \"db\\x00x\" is neither a host name nor an address"},
      {"rejects_overlong_host", With(std::string(256, 'a')),
       kPrefix + "the host is longer than 255 bytes"},
      {"rejects_port_zero", With("127.0.0.1", "u", "p", "d", 0),
       kPrefix + "the port 0 is out of range"},
      {"rejects_port_above_65535", With("127.0.0.1", "u", "p", "d", 65536),
       kPrefix + "the port 65536 is out of range"},
      {"rejects_user_with_nul", With("127.0.0.1", "dial\0stow"s),
       kPrefix + "the user holds a NUL byte"},
      {"rejects_password_with_nul", With("127.0.0.1", "u", "s3cr\0t"s),
       kPrefix + "the password holds a NUL byte"},
      {"rejects_database_with_nul", With("127.0.0.1", "u", "p", "pbx\0conf"s),
       kPrefix + "the database holds a NUL byte"},
      {"rejects_negative_port", With("127.0.0.1", "u", "p", "d", -3306),
       kPrefix + "the port -3306 is out of range"},
      {"accepts_tls_required_without_ca", WithTls(store::TlsMode::kRequired, ""), ""},
      {"accepts_tls_verify_with_a_readable_ca", WithTls(store::TlsMode::kVerify, "/dev/null"), ""},
      {"rejects_tls_verify_without_ca", WithTls(store::TlsMode::kVerify, ""),
       kPrefix + "TLS verify needs a CA file"},
      {"rejects_tls_verify_with_a_missing_ca",
       WithTls(store::TlsMode::kVerify, "/nonexistent/pbx-ca.pem"),
       kPrefix + "the CA file \"/nonexistent/pbx-ca.pem\" cannot be read: No such file or "
                 "directory"},
      {"rejects_ca_with_nul", WithTls(store::TlsMode::kVerify, "ca\0.pem"s),
       kPrefix + "the CA file holds a NUL byte"},
  };
  for (const ParamCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = store::MysqlPool::Open(c.params);
    if (c.error.empty()) {
      ASSERT_TRUE(pool) << pool.error().text;
      // Open examines only: no connection is made.
      EXPECT_EQ((*pool)->OpenCount(), 0u);
    } else {
      ASSERT_FALSE(pool);
      EXPECT_EQ(pool.error().text, c.error);
      EXPECT_EQ(pool.error().kind, platform::ErrorKind::RefusedInput);
      // Short placeholders such as "p" occur in the ordinary wording ("the port 0"), so the search
      // is made from six bytes up. "s3cr\0t" counts six with its NUL, which keeps the
      // NUL-in-password case inside this check.
      if (c.params.password.size() >= 6) {
        EXPECT_EQ(pool.error().text.find(c.params.password), std::string::npos);
      }
    }
  }
}

TEST(MysqlPoolOpen, tls_mode_reads_only_its_three_words) {
  struct ModeCase {
    std::string text;
    std::optional<store::TlsMode> want;  // nullopt: refused
  };
  // Matching is exact: upper case is refused, the trailing blank in "required " is not trimmed,
  // and an empty string does not stand for off.
  const std::vector<ModeCase> cases = {
      {"off", store::TlsMode::kOff},
      {"required", store::TlsMode::kRequired},
      {"verify", store::TlsMode::kVerify},
      {"", std::nullopt},
      {"Verify", std::nullopt},
      {"on", std::nullopt},
      {"true", std::nullopt},
      {"required ", std::nullopt},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto mode = store::ParseTlsMode(c.text);
    // This asks whether a mode is expected at all, not which one, so kOff takes the success branch
    // too.
    if (c.want) {
      ASSERT_TRUE(mode) << mode.error().text;
      EXPECT_EQ(*mode, *c.want);
    } else {
      ASSERT_FALSE(mode);
      EXPECT_EQ(mode.error().text,
                "the TLS mode \"" + c.text + "\" is none of off, required and verify");
    }
  }
}

}  // namespace
