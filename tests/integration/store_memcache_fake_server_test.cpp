// The memcached client against servers that misbehave in ways a real
// memcached cannot be made to: replies outside the protocol, data blocks
// cut short, a server that never answers and one that never accepts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "store/memcache_client.h"
#include "support/fake_memcached.h"

namespace {

using store::MemcacheClient;
using ::testing::AnyOf;
using ::testing::Eq;
using ::testing::MatchesRegex;
using testsupport::FakeBehaviour;
using testsupport::FakeMemcached;
using testsupport::FullBacklogListener;

using Kind = FakeBehaviour::Kind;
using Clock = std::chrono::steady_clock;

// Drives the memcached client over loopback TCP against a fake whose behaviours are handed out one
// per connection, in order. The table tests build a new fake and a new client for each row, so no
// pooled connection leaks from one case into the next. Each test then looks at the error text, at
// how many connections the client kept idle, and mostly at what the fake saw. The idle count is
// the main signal: a connection may go back to the pool only if the exchange ended in step. The
// deadline tests near the end use the client's default options and bound the elapsed time.
FakeBehaviour Reply(std::string bytes, bool close_after = false) {
  return FakeBehaviour{Kind::kReply, std::move(bytes), close_after};
}

// For the cases about what a reply means rather than when it comes: the
// fake's thread may wait long for a core on a busy machine.
store::MemcacheOptions Patient() {
  store::MemcacheOptions options;
  options.connect_timeout = std::chrono::seconds(2);
  options.op_timeout = std::chrono::seconds(5);
  return options;
}

// "read tcp 127.0.0.1:<any>->127.0.0.1:<port>: <what>", as a regex.
std::string NetText(const char* op, const FakeMemcached& fake, const std::string& what) {
  // The dots are escaped because MatchesRegex must match the whole text and a bare dot would
  // accept any character. The client's own port is picked by the kernel, hence [0-9]+. The last
  // part goes in unescaped, so a caller may pass alternatives such as "(broken pipe|connection
  // reset by peer)".
  return std::string(op) +
         " tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:" + std::to_string(fake.Port()) + ": " +
         what;
}

// A row that leaves out keeps_connection expects the connection to be dropped; only the clean miss
// sets it.
struct GetCase {
  const char* name;
  FakeBehaviour server;
  std::string error;  // exact text
  bool keeps_connection = false;
};

TEST(MemcacheFakeServer, get_reply_faults_table) {
  // Where the stream ends decides the text: 3 of 10 announced bytes give "unexpected EOF", none of
  // them gives plain "EOF". In "abcdeEND" the size 3 takes "abc", and "de" stands where CRLF must
  // be. A line without an end is given up after 4096 of the 5000 bytes. Bytes after END still make
  // a miss, but the connection goes, or the second END would answer the next request.
  const std::vector<GetCase> cases = {
      {"not the protocol", Reply("ERROR\r\n"),
       R"(memcache: unexpected line in get response: "ERROR\r\n")"},
      {"control and invalid bytes escaped", Reply(std::string("HELLO \x01\xff\"\\\t\0!\r\n", 15)),
       R"(memcache: unexpected line in get response: "HELLO \x01\xff\"\\\t\x00!\r\n")"},
      {"bare newline", Reply("END\n"), R"(memcache: unexpected line in get response: "END\n")"},
      {"item for another key", Reply("VALUE other 0 3 1\r\nabc\r\nEND\r\n"),
       R"(memcache: unexpected line in get response: "VALUE other 0 3 1\r\n")"},
      {"size no server holds", Reply("VALUE k 0 99999999999 1\r\n"),
       R"(memcache: unexpected line in get response: "VALUE k 0 99999999999 1\r\n")"},
      {"data block without its CRLF", Reply("VALUE k 0 3 1\r\nabcdeEND\r\n"),
       "memcache: corrupt get result read"},
      {"short data block then close", Reply("VALUE k 0 10 1\r\nabc", true), "unexpected EOF"},
      {"close before the data block", Reply("VALUE k 0 10 1\r\n", true), "EOF"},
      {"close before any reply", Reply("", true), "EOF"},
      {"close inside the last line", Reply("VALUE k 0 1 1\r\na\r\nEN", true), "EOF"},
      {"endless line", Reply(std::string(5000, 'x')),
       "memcache: unexpected line in get response: \"" + std::string(4096, 'x') + "\""},
      {"bytes after the end", Reply("END\r\nEND\r\n"), "memcache: cache miss"},
      {"clean miss", Reply("END\r\n"), "memcache: cache miss", true},
  };
  for (const auto& c : cases) {
    FakeMemcached fake({c.server});
    auto client = MemcacheClient::New(fake.Address(), Patient());
    auto got = client->Get("k");
    // ASSERT rather than EXPECT, because the next line reads the error, which only a failed result
    // holds. It leaves the whole test, so later rows do not run.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text, c.error) << c.name;
    EXPECT_EQ(client->IdleCount(), c.keeps_connection ? 1u : 0u) << c.name;
    // Exactly one request also shows that the client does not repeat a get after a bad reply. The
    // command is "gets", the form whose reply carries the cas number.
    EXPECT_EQ(fake.Requests(), std::vector<std::string>{"gets k\r\n"}) << c.name;
  }
}

TEST(MemcacheFakeServer, get_returns_item_with_flags_and_cas) {
  constexpr char kReply[] = "VALUE k 42 5 9001\r\na\r\nb\0\r\nEND\r\n";
  // The size is passed so that the NUL inside the data block does not end the string; the - 1
  // drops only the literal's own terminator.
  FakeMemcached fake({Reply(std::string(kReply, sizeof kReply - 1))});
  auto client = MemcacheClient::New(fake.Address(), Patient());
  auto got = client->Get("k");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  // Five bytes: a, CR, LF, b, NUL. The CRLF inside the value must not end it, since the size in
  // the header decides, and without the 5 here the expected string would stop before the NUL.
  EXPECT_EQ(got->value, std::string("a\r\nb\0", 5));
  EXPECT_EQ(got->flags, 42u);
  EXPECT_EQ(got->cas, 9001u);
  EXPECT_EQ(client->IdleCount(), 1u);
}

// An empty error means that the set must succeed.
struct SetCase {
  const char* name;
  FakeBehaviour server;
  std::string error;
  bool keeps_connection;
};

TEST(MemcacheFakeServer, set_reply_table) {
  // NOT_STORED is a complete, regular answer, so the connection stays; error replies and unknown
  // lines cost it. "STORED" without its line end does not count as success, as the reply may have
  // been cut.
  const std::vector<SetCase> cases = {
      {"stored", Reply("STORED\r\n"), "", true},
      {"not stored", Reply("NOT_STORED\r\n"), "memcache: item not stored", true},
      {"server error", Reply("SERVER_ERROR out of memory storing object\r\n"),
       "memcache: server error: out of memory storing object", false},
      {"client error", Reply("CLIENT_ERROR bad data chunk\r\n"),
       "memcache: client error: bad data chunk", false},
      {"other reply", Reply("EXISTS\r\n"),
       R"(memcache: unexpected response line from "set": "EXISTS\r\n")", false},
      {"garbage", Reply("\x80STORED\r\n"),
       R"(memcache: unexpected response line from "set": "\x80STORED\r\n")", false},
      {"stored without line end, then close", Reply("STORED", true), "EOF", false},
  };
  for (const auto& c : cases) {
    FakeMemcached fake({c.server});
    auto client = MemcacheClient::New(fake.Address(), Patient());
    auto set = client->Set("sw:u:1001", "name|alice", 86400);
    if (c.error.empty()) {
      EXPECT_TRUE(set.has_value()) << c.name << ": " << set.error().text;
    } else {
      ASSERT_FALSE(set.has_value()) << c.name;
      EXPECT_EQ(set.error().text, c.error) << c.name;
    }
    EXPECT_EQ(client->IdleCount(), c.keeps_connection ? 1u : 0u) << c.name;
    // The fake records the command line without the data block. The last number is the value's
    // length: "name|alice" is 4 + 1 + 5 = 10 bytes.
    EXPECT_EQ(fake.Requests(), std::vector<std::string>{"set sw:u:1001 0 86400 10\r\n"}) << c.name;
  }
}

TEST(MemcacheFakeServer, failed_connection_is_not_reused) {
  // First connection answers garbage; the second answers properly.
  FakeMemcached fake({Reply("BOGUS\r\n"), Reply("STORED\r\n")});
  auto client = MemcacheClient::New(fake.Address(), Patient());
  EXPECT_FALSE(client->Set("a", "1", 0).has_value());
  EXPECT_TRUE(client->Set("a", "1", 0).has_value());
  EXPECT_TRUE(client->Set("a", "1", 0).has_value());
  EXPECT_EQ(fake.Connections(), 2);
  EXPECT_EQ(client->IdleCount(), 1u);
}

TEST(MemcacheFakeServer, malformed_key_sends_nothing) {
  FakeMemcached fake({Reply("STORED\r\n")});
  auto client = MemcacheClient::New(fake.Address());
  // One key with a blank, one a byte over the 250 limit and an empty one. No connection at all
  // below means that the key is checked before dialling, not merely before writing.
  EXPECT_FALSE(client->Set("a b", "1", 0).has_value());
  EXPECT_FALSE(client->Get(std::string(251, 'k')).has_value());
  EXPECT_FALSE(client->Get("").has_value());
  EXPECT_EQ(fake.Connections(), 0);
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(MemcacheFakeServer, server_closing_at_once_fails_cleanly) {
  FakeMemcached fake({FakeBehaviour{Kind::kClose, "", false}});
  auto client = MemcacheClient::New(fake.Address(), Patient());
  auto got = client->Get("k");
  ASSERT_FALSE(got.has_value());
  // Whether the close or the reset to our request arrives first is the
  // kernel's business.
  EXPECT_THAT(
      got.error().text,
      AnyOf(Eq("EOF"), MatchesRegex(NetText("read", fake, "read: connection reset by peer")),
            MatchesRegex(NetText("write", fake, "write: (broken pipe|connection reset by peer)"))));
  EXPECT_EQ(client->IdleCount(), 0u);
}

TEST(MemcacheFakeServer, operation_deadline_holds_when_server_never_answers) {
  FakeMemcached fake({FakeBehaviour{Kind::kStall, "", false}});
  // Default options on purpose: the bounds below are set around their 100 ms operation deadline.
  auto client = MemcacheClient::New(fake.Address());

  auto start = Clock::now();
  auto got = client->Get("k");
  auto took = Clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().text, MatchesRegex(NetText("read", fake, "i/o timeout")));
  // The lower bound shows that the client did wait for an answer and did not fail early; 90 leaves
  // some slack under 100 ms. The upper bound is wide because a busy machine may wake the client
  // late.
  EXPECT_GE(took, std::chrono::milliseconds(90));
  EXPECT_LT(took, std::chrono::seconds(1));

  start = Clock::now();
  auto set = client->Set("k", "v", 0);
  took = Clock::now() - start;
  ASSERT_FALSE(set.has_value());
  // Still a read timeout, though this is a set: the few bytes fit the socket buffer, so the write
  // succeeds and the wait is for the reply.
  EXPECT_THAT(set.error().text, MatchesRegex(NetText("read", fake, "i/o timeout")));
  EXPECT_LT(took, std::chrono::seconds(1));

  EXPECT_EQ(client->IdleCount(), 0u);
  EXPECT_EQ(fake.Connections(), 2);  // the stalled connection was dropped, not reused
}

TEST(MemcacheFakeServer, write_deadline_holds_when_server_never_reads) {
  FakeMemcached fake({FakeBehaviour{Kind::kStall, "", false}});
  auto client = MemcacheClient::New(fake.Address());
  // Far more than the socket buffers of both ends hold.
  const std::string value(16 * 1024 * 1024, 'v');
  auto start = Clock::now();
  auto set = client->Set("k", value, 0);
  auto took = Clock::now() - start;
  ASSERT_FALSE(set.has_value());
  // "write" instead of "read" is the point: once the buffers are full the send itself blocks, and
  // the deadline must end that too.
  EXPECT_THAT(set.error().text, MatchesRegex(NetText("write", fake, "i/o timeout")));
  // The bound leaves room for copying 16 MB, slow under a sanitizer.
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(client->IdleCount(), 0u);
}

TEST(MemcacheFakeServer, connect_timeout_when_backlog_is_full) {
  FullBacklogListener listener;
  // Without a full backlog the handshake would complete, and the test would measure the operation
  // deadline instead of the connect one.
  ASSERT_TRUE(listener.Full()) << "the kernel kept accepting handshakes";
  auto client = MemcacheClient::New(listener.Address());
  auto start = Clock::now();
  auto set = client->Set("foo", "bar", 0);
  auto took = Clock::now() - start;
  ASSERT_FALSE(set.has_value());
  // A connect timeout has its own wording with the address, unlike the "dial tcp" text of a
  // refused connection.
  EXPECT_EQ(set.error().text, "memcache: connect timeout to " + listener.Address());
  EXPECT_GE(took, std::chrono::milliseconds(90));
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(client->IdleCount(), 0u);
}

}  // namespace
