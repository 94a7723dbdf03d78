// The memcached client's rules that need no server: which keys may be
// sent, how requests are written, how a reply's VALUE, STAT and storage
// lines are read (with their failure kinds), how a bad line is quoted in an
// error, and what a client without a usable address answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/memcache_client.h"

namespace {

using store::LegalKey;
using store::memcache_detail::ParseValueLine;
using store::memcache_detail::Quote;

// A key and whether it may be sent. The key is a std::string so that it can hold a NUL; the "NUL"
// case passes length 3 because a plain literal would end after "a".
struct KeyCase {
  const char* name;
  std::string key;
  bool legal;
};

// A legal key has 1 to 250 bytes, none of them 32 or below and none 127. The cases sit on the
// edges: 31, 32, 33, 126, 127, 128 and 255. Bytes from 128 up are allowed, so a check that
// compares plain char values must not take them for negative numbers where char is signed. Length
// counts bytes, not characters.
TEST(MemcacheKey, rules_table) {
  const std::vector<KeyCase> cases = {
      {"ordinary", "sw:u:1001", true},
      {"250 bytes", std::string(250, 'k'), true},
      {"251 bytes", std::string(251, 'k'), false},
      {"empty", "", false},
      {"blank", "a b", false},
      {"tab", "a\tb", false},
      {"newline", "a\nb", false},
      {"carriage return", "a\rb", false},
      {"NUL", std::string("a\0b", 3), false},
      {"byte 31", "a\x1f", false},
      {"DEL", "a\x7f", false},
      {"byte 33 (lowest allowed)", "!", true},
      {"byte 126", "~", true},
      {"byte 0x80", "a\x80", true},
      {"byte 0xff", "a\xff", true},
      {"UTF-8", "sw:u:J\xc3\xa9r\xc3\xb4me", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LegalKey(c.key), c.legal) << c.name;
  }
}

// Raw bytes and their quoted form, with the surrounding quotes included in `out`.
struct QuoteCase {
  std::string in;
  std::string out;
};

TEST(MemcacheQuote, escapes_like_go_percent_q) {
  const std::vector<QuoteCase> cases = {
      {"ERROR\r\n", R"("ERROR\r\n")"},
      {"", R"("")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\t\v", R"("\a\b\f\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                         // U+FFFD itself is printable
      {"\xff\xfe", R"("\xff\xfe")"},                                // not UTF-8
      {"a\xc3", R"("a\xc3")"},                                      // cut sequence
      {"\xc0\x80", R"("\xc0\x80")"},                                // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                        // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},                // past U+10FFFF
      {"\xc3\x28", R"("\xc3(")"},                                   // bad continuation
      {"\xc2\x85\xc2\xa0\xe2\x80\x8b", R"("\u0085\u00a0\u200b")"},  // control, space, format
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use, plane 15
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.out) << "input bytes: " << c.in.size();
  }
}

// A header line and its expected fields, which are compared only where `ok` is true.
struct ValueLineCase {
  std::string line;
  bool ok;
  std::string key = {};
  std::uint32_t flags = 0;
  std::uint64_t size = 0;
  // Also the expected value when the line has no fourth field: "VALUE foo 5 0" reads as cas 0.
  std::uint64_t cas = 0;
};

// Fields are parted by exactly one blank and the line must end in \r\n. Numbers are plain decimal
// digits: "007" is 7, but a sign is refused. Flags stop at 4294967295 and size and cas at
// 18446744073709551615; one more is a failure and does not wrap round to 0. The parser puts no
// lower ceiling on size, so a limit on what to read belongs to its caller.
TEST(MemcacheValueLine, parses_or_rejects) {
  const std::vector<ValueLineCase> cases = {
      {"VALUE foo 0 3 17\r\n", true, "foo", 0, 3, 17},
      {"VALUE foo 5 0\r\n", true, "foo", 5, 0, 0},
      {"VALUE k 4294967295 18446744073709551615 18446744073709551615\r\n", true, "k", 4294967295u,
       18446744073709551615ull, 18446744073709551615ull},
      {"VALUE k 007 3 1\r\n", true, "k", 7, 3, 1},
      {"VALUE k 4294967296 3 1\r\n", false},            // flags past 32 bits
      {"VALUE k 0 18446744073709551616 1\r\n", false},  // size past 64 bits
      {"VALUE k 0 3 1", false},                         // no line end
      {"VALUE k 0 3 1\n", false},                       // bare newline
      {"VALUE k  0 3\r\n", false},                      // double blank
      {"VALUE k 0 -3 1\r\n", false},
      {"VALUE k 0 +3 1\r\n", false},
      {"VALUE k 0 3 x\r\n", false},
      {"VALUE k 0 3 1 9\r\n", false},  // a field too many
      {"VALUE k 0\r\n", false},
      {"value k 0 3\r\n", false},
      {"VALUE\r\n", false},
      {"END\r\n", false},
  };
  for (const auto& c : cases) {
    auto h = ParseValueLine(c.line);
    // Compares success with the expectation, so one loop covers good and bad lines; a wrong answer
    // ends the test before `h` is read.
    ASSERT_EQ(h.has_value(), c.ok) << Quote(c.line);
    // A line rejected as expected has no header to compare.
    if (!h) continue;
    EXPECT_EQ(h->key, c.key) << Quote(c.line);
    EXPECT_EQ(h->flags, c.flags) << Quote(c.line);
    EXPECT_EQ(h->size, c.size) << Quote(c.line);
    EXPECT_EQ(h->cas, c.cas) << Quote(c.line);
  }
}

// Addresses that fail without asking any name server: no port, a port out
// of range, a service name unknown to /etc/services, stray brackets.
TEST(MemcacheAddress, unresolvable_address_gives_no_servers_on_every_operation) {
  for (const char* address : {"localhost", "127.0.0.1:99999", "127.0.0.1:no-such-service",
                              "[127.0.0.1:11211", "127.0.0.1]:11211", ""}) {
    // New hands back a client even for an address it cannot use. The failure appears with the
    // first operation, and again with the next one, which is why both Set and Get are tried.
    auto client = store::MemcacheClient::New(address);
    auto set = client->Set("foo", "bar", 0);
    ASSERT_FALSE(set.has_value()) << address;
    EXPECT_EQ(set.error().text, "memcache: no servers configured or available") << address;
    auto get = client->Get("foo");
    ASSERT_FALSE(get.has_value()) << address;
    EXPECT_EQ(get.error().text, "memcache: no servers configured or available") << address;
    // Connection-level: another server may be there next time.
    EXPECT_EQ(get.error().kind, platform::ErrorKind::Network) << address;
    // Failed operations must not leave a connection behind in the idle pool.
    EXPECT_EQ(client->IdleCount(), 0u);
  }
}

// "localhost" names no port, so a good key would get the "no servers" error of the test above.
// Getting the key error instead shows that the key is checked first, on Set and on Get.
TEST(MemcacheAddress, malformed_key_is_reported_before_missing_server) {
  auto client = store::MemcacheClient::New("localhost");
  auto set = client->Set("a b", "v", 0);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text, "malformed: key is too long or contains invalid characters");
  EXPECT_EQ(set.error().kind, platform::ErrorKind::RefusedInput);
  // The kind matters to callers: the record itself is at fault, so the failure must not be taken
  // for one of the connection.
  EXPECT_TRUE(platform::RefusedForItself(set.error().kind));
  // One byte over the limit of 250.
  auto get = client->Get(std::string(251, 'k'));
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().text, "malformed: key is too long or contains invalid characters");
}

// The three requests are appended to one buffer, so this also shows that the functions add to what
// is there and do not clear it.
TEST(MemcacheRequest, set_and_delete_bytes) {
  std::string out;
  // The value is a, CR, LF, b, NUL: five bytes, given with an explicit length because of the NUL.
  // The request carries that 5, so the line break inside the value is not taken for its end.
  store::memcache::AppendSet(out, "sw:u:1", std::string("a\r\nb\0", 5), 86400);
  store::memcache::AppendDelete(out, "sw:u:2");
  // An empty value still gets its closing \r\n after a size of 0, and the negative expiry is
  // written as it is.
  store::memcache::AppendSet(out, "k", "", -1);
  using namespace std::string_literals;
  // The s suffix keeps the NUL in the expected text; a plain literal would be cut there and the
  // comparison would fail.
  EXPECT_EQ(out, "set sw:u:1 0 86400 5\r\na\r\nb\0\r\ndelete sw:u:2\r\nset k 0 -1 0\r\n\r\n"s);
}

// One reply line to one command, with the failure it should give.
struct StoreReplyCase {
  // Decides which word means success, STORED for set and DELETED for delete, and is quoted in the
  // error for an unexpected line.
  const char* command;
  std::string line;
  std::optional<platform::ErrorKind> kind;  // nullopt: success
  std::string text;
};

// The success word of the other command is a protocol error, and so is "STORED" with a bare
// newline. SERVER_ERROR and CLIENT_ERROR keep the server's own text without the line end, while an
// unexpected line is quoted whole, with its \r\n made visible. A bare ERROR belongs to the
// unexpected lines.
TEST(MemcacheReply, storage_and_delete_replies_table) {
  using K = platform::ErrorKind;
  const std::vector<StoreReplyCase> cases = {
      {"set", "STORED\r\n", std::nullopt, ""},
      {"set", "NOT_STORED\r\n", K::NotStored, "memcache: item not stored"},
      {"set", "SERVER_ERROR object too large for cache\r\n", K::ServerError,
       "memcache: server error: object too large for cache"},
      {"set", "SERVER_ERROR out of memory storing object\r\n", K::ServerError,
       "memcache: server error: out of memory storing object"},
      {"set", "CLIENT_ERROR bad data chunk\r\n", K::ClientError,
       "memcache: client error: bad data chunk"},
      {"set", "DELETED\r\n", K::Protocol,
       R"(memcache: unexpected response line from "set": "DELETED\r\n")"},
      {"set", "STORED\n", K::Protocol,
       R"(memcache: unexpected response line from "set": "STORED\n")"},
      {"set", "ERROR\r\n", K::Protocol,
       R"(memcache: unexpected response line from "set": "ERROR\r\n")"},
      {"delete", "DELETED\r\n", std::nullopt, ""},
      {"delete", "NOT_FOUND\r\n", K::Miss, "memcache: cache miss"},
      {"delete", "STORED\r\n", K::Protocol,
       R"(memcache: unexpected response line from "delete": "STORED\r\n")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.line);
    auto got = store::memcache::StoreReply(c.line, c.command);
    if (!c.kind) {
      // The message is evaluated only if the expectation fails, so error() is not called on a
      // success.
      EXPECT_TRUE(got.has_value()) << got.error().text;
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, *c.kind);
    EXPECT_EQ(got.error().text, c.text);
  }
}

// The first group blames the record, the second the connection, and no kind listed is in both. The
// kinds are written out by hand, so a new one goes untested until it is added to a loop.
TEST(MemcacheReply, kinds_split_into_record_and_connection_failures) {
  using K = platform::ErrorKind;
  for (K k : {K::RefusedInput, K::ServerError, K::ClientError, K::NotStored}) {
    EXPECT_TRUE(platform::RefusedForItself(k));
    EXPECT_FALSE(platform::ConnectionFailure(k));
  }
  for (K k : {K::Timeout, K::Network, K::Closed, K::Protocol}) {
    EXPECT_FALSE(platform::RefusedForItself(k));
    EXPECT_TRUE(platform::ConnectionFailure(k));
  }
  // Neither test holds for these two. A miss is an ordinary answer, such as NOT_FOUND to a delete,
  // with the record not refused and the connection still in order.
  for (K k : {K::Other, K::Miss}) {
    EXPECT_FALSE(platform::RefusedForItself(k));
    EXPECT_FALSE(platform::ConnectionFailure(k));
  }
}

// The name ends at the first blank and the rest is the value, further blanks included. A blank
// with nothing after it gives an empty value, but "STAT pid" without that blank is refused, as is
// an empty name.
TEST(MemcacheReply, stat_lines) {
  using store::memcache::ParseStatLine;
  auto pid = ParseStatLine("STAT pid 4242\r\n");
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(pid->first, "pid");
  EXPECT_EQ(pid->second, "4242");
  auto spaced = ParseStatLine("STAT version 1.6.18 extra\r\n");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->second, "1.6.18 extra");
  auto empty = ParseStatLine("STAT name \r\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->second, "");
  for (const char* bad :
       {"END\r\n", "STAT pid 1\n", "STAT pid\r\n", "STAT  1\r\n", "stat a b\r\n"}) {
    EXPECT_FALSE(ParseStatLine(bad).has_value()) << bad;
  }
}

// The key runs from the blank after ITEM to the next blank or tab, and text before ITEM is
// skipped. Without a blank after the key there is no result, so a line cut short does not yield
// part of a key. Bytes that are not UTF-8 come through unchanged.
TEST(MemcacheKeys, cachedump_key_and_reply_ends) {
  using store::memcache::CachedumpKey;
  using store::memcache::EndsReply;
  EXPECT_EQ(CachedumpKey("ITEM sw:u:1 [3 b; 0 s]"), "sw:u:1");
  EXPECT_EQ(CachedumpKey("ITEM caf\xc3\xa9\xff [3 b; 0 s]"), "caf\xc3\xa9\xff");
  EXPECT_EQ(CachedumpKey("junk ITEM\tk\t"), "k");
  EXPECT_EQ(CachedumpKey("ITEM k"), std::nullopt);  // no blank after the key
  EXPECT_EQ(CachedumpKey("END"), std::nullopt);
  // These lines come without their \r\n. The error words may be followed by text, while END must
  // stand alone: "END " does not end the reply.
  for (const char* end : {"END", "ERROR", "ERROR x", "CLIENT_ERROR bad", "SERVER_ERROR busy"}) {
    EXPECT_TRUE(EndsReply(end)) << end;
  }
  for (const char* more : {"END ", "ITEM k [1 b; 0 s]", "STAT 1:x"}) EXPECT_FALSE(EndsReply(more));
}

}  // namespace
