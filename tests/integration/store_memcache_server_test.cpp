// The memcached client against a real memcached, over TCP and over a Unix
// socket: what goes in comes out byte for byte, the key rules, misses,
// items too large for the server, a stopped server and addresses that lead
// nowhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/memcache_client.h"
#include "support/memcached.h"
#include "support/temp_dir.h"

namespace {

using store::MemcacheClient;
using testsupport::MemcachedOptions;
using testsupport::MemcachedServer;

// Runs the client against a memcached process, with the fixture's tests done once over TCP and
// once over a Unix socket. Each test gets its own server and client from SetUp, so it starts with
// an empty cache and an empty pool. Values go in and out through the client, and some tests also
// read or write through the server helper, so that a mistake made the same way in both directions
// still shows. Some tests stop or restart the server under a client that holds a pooled
// connection. The address tests at the end build their own clients, since they are about how an
// address is read and dialled.
constexpr const char* kMalformed = "malformed: key is too long or contains invalid characters";

enum class Transport { kTcp, kUnix };

std::string AllBytes() {
  std::string s;
  // The counter is an int because a char could never reach 256 and the loop would not end. The
  // byte at position i has the value i, so NUL, CR and LF are all in it.
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

class MemcacheServerTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    MemcachedOptions options;
    options.unix_socket = GetParam() == Transport::kUnix;
    server_ = std::make_unique<MemcachedServer>(options);
    // A fatal failure in SetUp keeps the test body from running, so no test works with a server
    // that did not start.
    ASSERT_TRUE(server_->Running()) << server_->Log();
    // These cases check bytes, not time: on a busy machine a megabyte may
    // take longer than the 100 ms deadline, which the fake-server cases
    // check on their own.
    store::MemcacheOptions patient;
    patient.connect_timeout = std::chrono::seconds(2);
    patient.op_timeout = std::chrono::seconds(5);
    // The address alone chooses the transport: host and port dial TCP, a path dials a Unix socket.
    client_ = MemcacheClient::New(server_->Address(), patient);
  }

  // The text of a refused connection to this server.
  std::string RefusedText() const {
    if (GetParam() == Transport::kUnix) {
      // Refused needs the socket file to be there still with nobody listening; a file that is gone
      // gives "no such file or directory" instead.
      return "dial unix " + server_->Address() + ": connect: connection refused";
    }
    return "dial tcp " + server_->Address() + ": connect: connection refused";
  }

  // Declared before client_, so it is destroyed after it: members go in reverse order, and the
  // fixture lets go of the client while the server still exists.
  std::unique_ptr<MemcachedServer> server_;
  std::shared_ptr<MemcacheClient> client_;
};

// The function supplies the last part of the test name, as in
// Transports/MemcacheServerTest.miss_keeps_connection/tcp. These names must differ between
// parameters.
INSTANTIATE_TEST_SUITE_P(Transports, MemcacheServerTest,
                         ::testing::Values(Transport::kTcp, Transport::kUnix),
                         [](const auto& param_info) {
                           return param_info.param == Transport::kTcp ? "tcp" : "unix";
                         });

struct ValueCase {
  const char* name;
  std::string value;
};

TEST_P(MemcacheServerTest, round_trip_keeps_every_byte) {
  std::string big;
  // The pattern repeats every 251 bytes, which does not line up with power-of-two buffers. A block
  // put at the wrong place therefore shows: offset 4096 holds 4096 % 251 = 80, not 0 as offset 0
  // does.
  for (int i = 0; i < 300000; ++i) big += static_cast<char>(i % 251);
  // Several values imitate the protocol itself. They survive only if the reader takes as many
  // bytes as the header announces and does not search for a line end or END.
  const std::vector<ValueCase> cases = {
      {"plain", "bar"},
      {"empty", ""},
      {"line ends inside", "a\r\nb\r\n"},
      {"looks like the reply's end", "\r\nEND\r\n"},
      {"looks like a reply header", "VALUE other 0 3 1\r\nabc"},
      {"NUL inside", std::string("a\0b\0", 4)},
      {"all 256 byte values", AllBytes()},
      {"300 kB", big},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string key = "sw:rt:" + std::to_string(i++);
    auto set = client_->Set(key, c.value, 86400);
    ASSERT_TRUE(set.has_value()) << c.name << ": " << set.error().text;
    auto got = client_->Get(key);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
    EXPECT_EQ(got->value, c.value) << c.name;
    EXPECT_EQ(got->key, key) << c.name;
    EXPECT_EQ(got->flags, 0u) << c.name;
    EXPECT_NE(got->cas, 0u) << c.name;
    // What the server holds, read around the client.
    EXPECT_EQ(server_->Get(key), c.value) << c.name;
  }
  // One thread, one operation at a time: one connection serves them all.
  EXPECT_EQ(client_->IdleCount(), 1u);
}

TEST_P(MemcacheServerTest, overwrite_replaces_value_and_cas) {
  ASSERT_TRUE(client_->Set("foo", "first value", 0).has_value());
  auto first = client_->Get("foo");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(client_->Set("foo", "bar", 0).has_value());
  auto second = client_->Get("foo");
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(second->value, "bar");
  // Only a difference is checked. The number is the server's mark for one stored version, and the
  // client need not know how it is chosen.
  EXPECT_NE(second->cas, first->cas);
}

TEST_P(MemcacheServerTest, miss_keeps_connection) {
  auto got = client_->Get("sw:loaded");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "memcache: cache miss");
  EXPECT_EQ(client_->IdleCount(), 1u);
  // Stored around the client, so the second Get finds it only by asking the server again; a miss
  // is not remembered.
  ASSERT_TRUE(server_->Set("sw:loaded", "1"));
  auto again = client_->Get("sw:loaded");
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ(again->value, "1");
}

TEST_P(MemcacheServerTest, expired_item_is_a_miss) {
  // A negative expiration stores an item that is already expired.
  ASSERT_TRUE(client_->Set("gone", "x", -1).has_value());
  // The set succeeded although nothing can be read back: memcached answers STORED for such an
  // item, and the expiry shows only at the get, with the same text as a key never stored.
  auto got = client_->Get("gone");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "memcache: cache miss");
}

struct KeyCase {
  const char* name;
  std::string key;
  bool legal;
};

TEST_P(MemcacheServerTest, key_rules_table) {
  // The limit counts bytes, not characters: each accented letter in the UTF-8 row takes two.
  // Blanks, control bytes and DEL are refused, while bytes from 0x80 up pass. The NUL row needs
  // its explicit length 6, or the string would end before the NUL and be a legal key.
  const std::vector<KeyCase> cases = {
      {"250 bytes", std::string(250, 'k'), true},
      {"251 bytes", std::string(251, 'k'), false},
      {"empty", "", false},
      {"blank", "sw:u:a b", false},
      {"tab", "sw:u:a\tb", false},
      {"newline", "sw:u:a\nb", false},
      {"carriage return", "sw:u:a\r", false},
      {"NUL", std::string("sw:u:\0", 6), false},
      {"DEL", "sw:u:\x7f", false},
      {"byte 0x80", "sw:u:\x80", true},
      {"UTF-8", "sw:u:J\xc3\xa9r\xc3\xb4me", true},
      {"punctuation", "sw:q:!\"#$%&'()*+,-./;<=>?@[\\]^_`{|}~", true},
  };
  for (const auto& c : cases) {
    // The value contains the key, so an answer that belongs to another row would not match.
    auto set = client_->Set(c.key, "v:" + c.key, 0);
    auto got = client_->Get(c.key);
    if (c.legal) {
      ASSERT_TRUE(set.has_value()) << c.name << ": " << set.error().text;
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
      EXPECT_EQ(got->value, "v:" + c.key) << c.name;
      EXPECT_EQ(server_->Get(c.key), "v:" + c.key) << c.name;
    } else {
      ASSERT_FALSE(set.has_value()) << c.name;
      EXPECT_EQ(set.error().text, kMalformed) << c.name;
      ASSERT_FALSE(got.has_value()) << c.name;
      // The get must fail on the key itself; a cache miss here would mean that the key had been
      // sent.
      EXPECT_EQ(got.error().text, kMalformed) << c.name;
    }
  }
  // Refused keys never took a connection out of step: the one
  // connection is still there and still answers.
  EXPECT_EQ(client_->IdleCount(), 1u);
  EXPECT_TRUE(client_->Get(std::string(250, 'k')).has_value());
}

TEST_P(MemcacheServerTest, value_just_under_item_limit_is_stored) {
  // The server's item limit is 1 MiB by default, header and key included.
  const std::string value(1024 * 1024 - 1024, 'v');
  // 1048576 - 1024 = 1047552 bytes, which leaves 1024 for the item header and the key.
  auto set = client_->Set("big", value, 0);
  ASSERT_TRUE(set.has_value()) << set.error().text;
  auto got = client_->Get("big");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->value.size(), value.size());
  EXPECT_EQ(got->value, value);
}

TEST_P(MemcacheServerTest, value_over_item_limit_fails_and_client_stays_usable) {
  // One byte over 1 MiB, so the value alone breaks the limit whatever the header takes.
  const std::string value(1024 * 1024 + 1, 'v');
  auto set = client_->Set("big", value, 0);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text, "memcache: server error: object too large for cache");
  EXPECT_EQ(client_->IdleCount(), 0u);  // not trusted after an error reply
  EXPECT_EQ(server_->Get("big"), std::nullopt);

  // The pool is empty at this point, so this set has to open a new connection.
  ASSERT_TRUE(client_->Set("after", "ok", 0).has_value());
  auto got = client_->Get("after");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->value, "ok");
}

TEST_P(MemcacheServerTest, stopped_server_gives_refused_text) {
  auto client = MemcacheClient::New(server_->Address());  // default deadlines
  // This set leaves a connection in the pool, which the stop below turns into a dead one.
  ASSERT_TRUE(client->Set("foo", "bar", 0).has_value());
  ASSERT_EQ(client->IdleCount(), 1u);
  server_->Stop();

  auto set = client->Set("foo", "bar", 0);
  ASSERT_FALSE(set.has_value());
  // The refusal comes from a new dial. An EOF or a reset here would mean that the dead pooled
  // connection had been used and its failure reported.
  EXPECT_EQ(set.error().text, RefusedText());
  auto got = client->Get("foo");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, RefusedText());
  EXPECT_EQ(client->IdleCount(), 0u);
}

// Connections pooled before a restart are dead afterwards; none of them
// may cost an operation once the server is back.
TEST_P(MemcacheServerTest, first_operation_after_restart_succeeds) {
  ASSERT_TRUE(client_->Set("foo", "bar", 0).has_value());
  ASSERT_EQ(client_->IdleCount(), 1u);
  server_->Stop();
  // The client keeps the address it was given in SetUp, so the server has to come back at the same
  // one.
  ASSERT_TRUE(server_->Start()) << server_->Log();

  auto set = client_->Set("foo", "bar", 0);
  ASSERT_TRUE(set.has_value()) << set.error().text;
  auto got = client_->Get("foo");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->value, "bar");
  // The loaded marker did not survive the restart.
  auto marker = client_->Get("sw:loaded");
  ASSERT_FALSE(marker.has_value());
  EXPECT_EQ(marker.error().text, "memcache: cache miss");
}

TEST_P(MemcacheServerTest, no_idle_pool_when_max_idle_is_zero) {
  store::MemcacheOptions options;
  // With no room for idle connections each of the six operations in the loop dials its own, and
  // the value must still carry over from the set to the get.
  options.max_idle = 0;
  auto client = MemcacheClient::New(server_->Address(), options);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client->Set("k", std::to_string(i), 0).has_value());
    auto got = client->Get("k");
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->value, std::to_string(i));
    EXPECT_EQ(client->IdleCount(), 0u);
  }
}

TEST(MemcacheAddressTest, localhost_resolves_to_ipv4_first) {
  MemcachedServer server;  // listens on 127.0.0.1 only
  ASSERT_TRUE(server.Running()) << server.Log();
  // A client that tried only ::1 would be refused here, as the next test shows for that address.
  auto client = MemcacheClient::New("localhost:" + std::to_string(server.Port()));
  ASSERT_TRUE(client->Set("foo", "bar", 0).has_value());
  EXPECT_EQ(server.Get("foo"), "bar");
}

TEST(MemcacheAddressTest, ipv6_address_shows_in_brackets) {
  MemcachedServer server;  // on 127.0.0.1: nothing listens on [::1] at its port
  ASSERT_TRUE(server.Running()) << server.Log();
  const std::string port = std::to_string(server.Port());
  // Without brackets the port is what follows the last colon: "::1:40000" is host ::1 and port
  // 40000. Both spellings must give the same bracketed text.
  for (const std::string& address : {"[::1]:" + port, "::1:" + port}) {
    auto got = MemcacheClient::New(address)->Get("foo");
    ASSERT_FALSE(got.has_value()) << address;
    EXPECT_EQ(got.error().text, "dial tcp [::1]:" + port + ": connect: connection refused")
        << address;
  }
}

TEST(MemcacheAddressTest, missing_socket_path_gives_system_text) {
  testsupport::TempDir dir{"dialstow-mc-none"};
  // The directory exists and only the file is missing, so the system's answer is about the socket
  // itself.
  const std::string path = dir.File("memcached.sock");
  auto client = MemcacheClient::New(path);
  auto set = client->Set("foo", "bar", 0);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text, "dial unix " + path + ": connect: no such file or directory");
}

TEST(MemcacheAddressTest, socket_path_too_long_fails_cleanly) {
  // 5 + 200 + 15 = 220 characters, more than a Unix socket address can hold (108 bytes on Linux).
  // The expected "invalid argument" also rules out a path cut to fit, which would name another
  // file and give "no such file or directory".
  const std::string path = "/tmp/" + std::string(200, 'p') + "/memcached.sock";
  auto got = MemcacheClient::New(path)->Get("foo");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "dial unix " + path + ": connect: invalid argument");
}

}  // namespace
