// The one reader of the `memcached` setting: what the cache client connects
// to and what the key listing hands to nc come from the same reading.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/memcache_address.h"

namespace {

using store::CacheAddress;
using Kind = store::CacheAddress::Kind;

// One setting and its expected reading. The cases use designated initializers, which must follow
// the order of the members here, and a member left out keeps the default below as its expectation.
struct Case {
  std::string name{};
  std::string setting{};
  Kind kind = Kind::kHostPort;
  std::string path{};
  std::string host{};
  std::optional<std::string> port{};
  std::string error{};  // empty: the setting reads
};

TEST(CacheAddressTest, reads_every_form_of_the_setting) {
  const std::vector<Case> cases = {
      {.name = "host_and_port", .setting = "localhost:11212", .host = "localhost", .port = "11212"},
      {.name = "ipv4_and_port", .setting = "127.0.0.1:11211", .host = "127.0.0.1", .port = "11211"},
      {.name = "service_name_port",
       .setting = "cache:memcache",
       .host = "cache",
       .port = "memcache"},
      {.name = "bracketed_ipv6", .setting = "[::1]:11211", .host = "::1", .port = "11211"},
      {.name = "bare_ipv6_port_after_last_colon",
       .setting = "::1:11211",
       .host = "::1",
       .port = "11211"},
      {.name = "bare_full_ipv6",
       .setting = "fe80::1:2:11211",
       .host = "fe80::1:2",
       .port = "11211"},
      {.name = "text_after_the_port_is_ignored",
       .setting = "127.0.0.1:11211:more",
       .host = "127.0.0.1",
       .port = "11211"},
      {.name = "text_after_a_bracketed_port_is_ignored",
       .setting = "[::1]:11211:more",
       .host = "::1",
       .port = "11211"},
      {.name = "empty_host_keeps_its_port", .setting = ":11211", .host = "", .port = "11211"},
      {.name = "host_alone_names_no_port", .setting = "127.0.0.1", .host = "127.0.0.1"},
      {.name = "bracketed_host_alone_names_no_port", .setting = "[::1]", .host = "::1"},
      {.name = "bracket_not_followed_by_colon", .setting = "[::1]x11211", .host = "::1"},
      {.name = "unclosed_bracket", .setting = "[::1:11211", .host = "[::1:11211"},
      {.name = "empty_setting", .setting = "", .host = ""},
      {.name = "socket_path",
       .setting = "/run/mc.sock",
       .kind = Kind::kSocket,
       .path = "/run/mc.sock"},
      {.name = "relative_socket_path",
       .setting = "run/mc.sock",
       .kind = Kind::kSocket,
       .path = "run/mc.sock"},
      {.name = "slash_makes_a_path_whatever_its_colons",
       .setting = "-U:/tmp/mc.sock",
       .kind = Kind::kSocket,
       .path = "-U:/tmp/mc.sock"},
      {.name = "rejects_empty_port",
       .setting = "127.0.0.1:",
       .error = "memcached address \"127.0.0.1:\" names an empty port"},
      {.name = "rejects_empty_bracketed_port",
       .setting = "[::1]:",
       .error = "memcached address \"[::1]:\" names an empty port"},
      {.name = "rejects_empty_port_before_further_text",
       .setting = "127.0.0.1::11211",
       .error = "memcached address \"127.0.0.1::11211\" names an empty port"},
      {.name = "rejects_lone_colon",
       .setting = ":",
       .error = "memcached address \":\" names an empty port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store::ParseHostPort(c.setting);
    if (!c.error.empty()) {
      // error() may be read only when there is no value, so this has to stop the test and not just
      // record a failure.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.error);
      EXPECT_EQ(got.error().kind, platform::ErrorKind::RefusedInput);
      continue;
    }
    // The checks below dereference `got`, which is undefined without a value. The message gives
    // the parser's reason when a good setting is refused.
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->kind, c.kind);
    // Checked for both kinds: a host and port must leave the path empty, and a socket path must
    // leave host and port unset.
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->host, c.host);
    // Compares two optionals, so a missing port and an empty one do not pass for each other.
    EXPECT_EQ(got->port, c.port);
  }
}

}  // namespace

namespace {

// One setting and the servers it should split into. `names` holds the items as written, brackets
// included, whereas the parsed host loses them.
struct ListCase {
  std::string name{};
  std::string setting{};
  std::vector<std::string> names{};  // the servers as named, in order
  std::string error{};               // empty: the setting reads
};

// Blanks around items are dropped once there is a comma: "a:1 , b:2" gives "a:1" and "b:2", while
// the lone " h:1" keeps its blank. Repeats are found here by their text; two spellings of one
// server pass this step and are left to CheckCacheServers.
TEST(CacheListTest, splits_the_setting_into_servers_of_any_form) {
  const std::vector<ListCase> cases = {
      {.name = "one_server_as_written", .setting = "localhost:11212", .names = {"localhost:11212"}},
      {.name = "one_server_keeps_its_blanks", .setting = " h:1", .names = {" h:1"}},
      {.name = "three_forms",
       .setting = "a:11211,[::1]:11212,/run/mc.sock",
       .names = {"a:11211", "[::1]:11212", "/run/mc.sock"}},
      {.name = "blanks_around_items_dropped", .setting = "a:1 , b:2", .names = {"a:1", "b:2"}},
      {.name = "empty_item",
       .setting = "a:1,,b:2",
       .error = "memcached: an empty server in the list \"a:1,,b:2\""},
      {.name = "trailing_comma",
       .setting = "a:1,",
       .error = "memcached: an empty server in the list \"a:1,\""},
      {.name = "same_server_twice",
       .setting = "a:1,a:1",
       .error = "memcached: the server \"a:1\" is listed twice"},
  };
  // The list is tested for success directly, which for this result type means the same as
  // has_value().
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto list = store::ParseCacheList(tc.setting);
    if (!tc.error.empty()) {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().text, tc.error);
      EXPECT_EQ(list.error().kind, platform::ErrorKind::RefusedInput);
      continue;
    }
    ASSERT_TRUE(list) << list.error().text;
    std::vector<std::string> names;
    for (const auto& server : *list) names.push_back(server.name);
    EXPECT_EQ(names, tc.names);
  }
}

// Shows that list items go through the same reading as ParseHostPort, for host and port, brackets
// and socket paths alike.
TEST(CacheListTest, an_item_is_read_as_a_single_server_is) {
  auto list = store::ParseCacheList("a:1,[::1]:2,/run/mc.sock");
  ASSERT_TRUE(list);
  // Stops the test on a wrong size, because indexing past the end of the vector below would be
  // undefined.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].address.host, "a");
  EXPECT_EQ((*list)[0].address.port, "1");
  EXPECT_EQ((*list)[1].address.host, "::1");
  EXPECT_EQ((*list)[2].address.kind, Kind::kSocket);
  EXPECT_EQ((*list)[2].address.path, "/run/mc.sock");
  // An item refused on its own is refused in a list too, with its text.
  auto single = store::ParseHostPort("b:");
  // The first item is good, so the refusal must come from "b:". Equal texts mean the message
  // quotes that item and not the whole list, unlike the message for an empty item, which quotes
  // the list.
  auto listed = store::ParseCacheList("a:1,b:");
  ASSERT_FALSE(single);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text, single.error().text);
}

// A setting no client could use is refused before any server is asked,
// with the reason; what any client could use passes. Names resolve from
// the hosts file only (localhost) or not at all (.invalid, RFC 6761).
TEST(CacheServersTest, refuses_a_setting_no_client_can_use) {
  // A setting that parses, with the refusal expected from the later check, or none.
  struct ServersCase {
    std::string name{};
    std::string setting{};
    std::string error{};  // empty: usable; a text ending in "(": its start
  };
  const std::vector<ServersCase> cases = {
      {.name = "host_and_port", .setting = "localhost:11212"},
      {.name = "no_host_is_this_machine", .setting = ":21211"},
      {.name = "service_name", .setting = "127.0.0.1:http"},
      {.name = "socket_path", .setting = "/run/memcached/memcached.sock"},
      {.name = "two_servers", .setting = "127.0.0.1:11211,127.0.0.1:11212"},
      {.name = "same_port_on_two_addresses", .setting = "127.0.0.1:11211,127.0.0.2:11211"},
      {.name = "empty",
       .setting = "",
       .error = "memcached is empty: name the cache server as host:port, [IPv6]:port or a "
                "socket path"},
      {.name = "no_port",
       .setting = "localhost",
       .error = "memcached address \"localhost\" names no port: write it as host:port, "
                "[IPv6]:port or a socket path"},
      {.name = "no_port_in_a_list",
       .setting = "localhost:11211,cache2",
       .error = "memcached address \"cache2\" names no port: write it as host:port, "
                "[IPv6]:port or a socket path"},
      {.name = "port_not_a_number",
       .setting = "h:abc",
       .error = "memcached address \"h:abc\": the port \"abc\" is not a number, nor a "
                "service the system knows"},
      {.name = "port_out_of_range",
       .setting = "h:99999",
       .error = "memcached address \"h:99999\": the port 99999 is out of range, 1 to 65535"},
      {.name = "port_zero",
       .setting = "localhost:0",
       .error = "memcached address \"localhost:0\": the port 0 is out of range, 1 to 65535"},
      {.name = "port_of_many_digits",
       .setting = "localhost:0000011211",
       .error = "memcached address \"localhost:0000011211\": the port 0000011211 is out of "
                "range, 1 to 65535"},
      {.name = "name_not_resolved",
       .setting = "cache.invalid:11211",
       .error = "memcached address \"cache.invalid:11211\": the host \"cache.invalid\" does "
                "not resolve ("},
      {.name = "one_server_spelt_two_ways",
       .setting = "localhost:11212,127.0.0.1:11212",
       .error = "memcached: the servers \"localhost:11212\" and \"127.0.0.1:11212\" are one "
                "server, 127.0.0.1:11212, listed twice"},
      {.name = "one_server_by_port_name_and_number",
       .setting = "127.0.0.1:http, 127.0.0.1:80",
       .error = "memcached: the servers \"127.0.0.1:http\" and \"127.0.0.1:80\" are one "
                "server, 127.0.0.1:80, listed twice"},
      {.name = "no_host_and_loopback",
       .setting = ":11212,127.0.0.1:11212",
       .error = "memcached: the servers \":11212\" and \"127.0.0.1:11212\" are one server, "
                "127.0.0.1:11212, listed twice"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto list = store::ParseCacheList(tc.setting);
    // Parsing must succeed in each case here, even for the empty setting, which passes as a list
    // and is refused by the check after it.
    ASSERT_TRUE(list) << list.error().text;
    auto checked = store::CheckCacheServers(*list);
    if (tc.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text;
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, platform::ErrorKind::RefusedInput);
    // The text in the parentheses is the resolver's reason and differs between systems, so just
    // the part up to "(" and the closing ")" are compared.
    if (tc.error.ends_with("(")) {
      // substr with a length beyond the end returns what there is, so a message that is too short
      // fails the comparison and does not throw.
      EXPECT_EQ(checked.error().text.substr(0, tc.error.size()), tc.error);
      EXPECT_TRUE(checked.error().text.ends_with(")")) << checked.error().text;
    } else {
      EXPECT_EQ(checked.error().text, tc.error);
    }
  }
}

}  // namespace
