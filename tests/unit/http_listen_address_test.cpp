// The addresses the HTTP endpoints accept, and the clear refusal of the
// rest, before any socket is made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/server.h"

namespace {

TEST(ParseListenAddress, accepts_numeric_hosts_and_localhost) {
  struct Case {
    std::string text;
    std::string host;
    std::uint16_t port;
    bool ipv6;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:9551", "127.0.0.1", 9551, false},
      {"0.0.0.0:80", "0.0.0.0", 80, false},
      {"localhost:9551", "127.0.0.1", 9551, false},
      {"[::1]:9551", "::1", 9551, true},
      {"[::]:65535", "::", 65535, true},
      {"127.0.0.1:0", "127.0.0.1", 0, false},
  };
  for (const auto& c : cases) {
    auto got = platform::http::ParseListenAddress(c.text);
    // Ends the test on a refusal, since the lines after it read the value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
    EXPECT_EQ(got->ipv6, c.ipv6) << c.text;
  }
}

TEST(ParseListenAddress, refuses_with_the_reason) {
  struct Case {
    std::string text;
    // What follows the quoted address in the error text.
    std::string why;
  };
  // The rows with a missing host repeat the port given, 9551 or 0, in each suggested address.
  // 65536 is one past the range, and 127.1 shows that a shortened IPv4 address is refused.
  const std::vector<Case> cases = {
      {"9551", "missing port"},
      // Every address is written out, never implied by a bare port.
      {":9551",
       "missing host; write 127.0.0.1:9551 for this host only, 0.0.0.0:9551 for every IPv4 "
       "address or [::]:9551 for every IPv6 address"},
      {"[]:0",
       "missing host; write 127.0.0.1:0 for this host only, 0.0.0.0:0 for every IPv4 "
       "address or [::]:0 for every IPv6 address"},
      {"127.0.0.1:", "missing port"},
      {"127.0.0.1:65536", "port is not a number from 0 to 65535"},
      {"127.0.0.1:95a1", "port is not a number from 0 to 65535"},
      {"127.0.0.1:-1", "port is not a number from 0 to 65535"},
      {"db.example:9551", "not an IPv4 address or localhost"},
      {"127.1:9551", "not an IPv4 address or localhost"},
      {"::1:9551", "an IPv6 address needs brackets"},
      {"[::1:9551", "missing ']'"},
      {"[::1]9551", "missing port"},
      {"[127.0.0.1]:9551", "not an IPv6 address"},
      {"", "missing port"},
  };
  for (const auto& c : cases) {
    auto got = platform::http::ParseListenAddress(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    // The whole text is compared, with the address echoed as given, so an empty address shows as
    // two quotes with nothing between.
    EXPECT_EQ(got.error().text, "invalid listen address \"" + c.text + "\": " + c.why);
  }
}

}  // namespace
