// What the pool's login announces and which login methods it accepts. The
// MariaDB server under test offers neither caching_sha2_password nor
// sha256_password and asks for clear text only through PAM, so a small
// in-process server speaks the handshake here and records what the client
// sends back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/mysql_pool.h"

namespace {

// Capability bits of the MySQL handshake, used both to build the greeting and to check the
// client's reply. kSsl is never offered; it is there only for the check.
constexpr std::uint32_t kLongPassword = 0x1, kLongFlag = 0x4, kConnectWithDb = 0x8,
                        kProtocol41 = 0x200, kSsl = 0x800, kTransactions = 0x2000,
                        kSecureConnection = 0x8000, kMultiStatements = 0x10000,
                        kMultiResults = 0x20000, kPluginAuth = 0x80000,
                        kPluginAuthLenencData = 0x200000;
const std::string kPassword = "Pw-fake-7781";
// The length is given because the text starts with a zero byte, where a plain C string would end.
// The same packet accepts the login and answers each statement.
const std::string kOk("\x00\x00\x00\x02\x00\x00\x00", 7);

// One accepted connection at a time: sends the greeting naming `plugin`,
// then hands the conversation to a script.
class FakeServer {
 public:
  struct Conn {
    int fd;
    // Number of the next packet to send. Read() sets it to one past the client's number and Send()
    // counts it up, so a reply continues the client's numbering.
    std::uint8_t seq = 0;
    std::vector<std::string> received;

    // A packet is a 3-byte length, low byte first, a sequence number and the payload: length bytes
    // 05 01 00 mean 5 + 256 = 261. Returns nullopt when the client has closed or stays silent past
    // the socket's timeout; a payload cut short is not recorded.
    std::optional<std::string> Read() {
      unsigned char head[4];
      if (!Full(head, 4)) return std::nullopt;
      std::size_t len =
          std::size_t{head[0]} | (std::size_t{head[1]} << 8) | (std::size_t{head[2]} << 16);
      seq = static_cast<std::uint8_t>(head[3] + 1);
      std::string payload(len, '\0');
      if (len > 0 && !Full(payload.data(), len)) return std::nullopt;
      received.push_back(payload);
      return payload;
    }
    // Writes the header that Read() takes apart. Three length bytes limit a payload to less than
    // 16 MiB, far above what the scripts send.
    void Send(const std::string& payload) {
      std::string packet;
      packet += static_cast<char>(payload.size() & 0xff);
      packet += static_cast<char>((payload.size() >> 8) & 0xff);
      packet += static_cast<char>((payload.size() >> 16) & 0xff);
      packet += static_cast<char>(seq++);
      packet += payload;
      (void)!write(fd, packet.data(), packet.size());
    }
    // A socket read may return fewer bytes than asked for, so this loops until n have come. Zero
    // means the client closed; a negative result covers errors and the receive timeout.
    bool Full(void* buf, std::size_t n) {
      auto* p = static_cast<char*>(buf);
      while (n > 0) {
        ssize_t got = read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
      }
      return true;
    }
  };
  using Script = std::function<void(Conn&)>;

  // The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns. The port is left 0, which lets the system pick a free one, and
  // getsockname reads it back.
  FakeServer(std::string plugin, Script script) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 4);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, plugin = std::move(plugin), script = std::move(script)] {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // Bounds each read at 10 s, so a client that keeps its connection open but sends nothing
      // cannot block the join in Finish() forever.
      timeval tv{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      Conn conn{fd, 0, {}};
      conn.Send(Greeting(plugin));
      script(conn);
      received_ = conn.received;
      close(fd);
    });
  }
  ~FakeServer() {
    // Wakes a thread still waiting in accept because no client came; accept then fails and the
    // thread returns. The descriptor is closed only after the join, so the thread never uses a
    // closed one.
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  unsigned Port() const { return port_; }
  // Everything the client sent, packet by packet; valid after Finish().
  const std::vector<std::string>& Finish() {
    // The join is what makes received_ readable without a lock, as the thread fills it just before
    // it ends. A second call finds nothing to join and returns the same packets.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  static std::string Greeting(const std::string& plugin) {
    // kMultiStatements is offered on purpose: if the client leaves it out of its reply, that is
    // the client's choice and not a limit of the server.
    std::uint32_t caps = kLongPassword | kLongFlag | kConnectWithDb | kProtocol41 | kTransactions |
                         kSecureConnection | kMultiStatements | kMultiResults | kPluginAuth |
                         kPluginAuthLenencData;
    std::string g;
    g += '\x0a';
    g += std::string("8.0.99-fake") + '\0';
    g += std::string("\x07\x00\x00\x00", 4);  // connection id
    g += "abcdefgh";                          // scramble, first part
    g += '\0';
    // The protocol splits the flags: the low 16 bits go here and the high 16 after the character
    // set and status. These flags make 0x2ba20d, sent as 0d a2 here and 2b 00 below.
    g += static_cast<char>(caps & 0xff);
    g += static_cast<char>((caps >> 8) & 0xff);
    g += '\x2d';  // utf8mb4_general_ci
    g += std::string("\x02\x00", 2);
    g += static_cast<char>((caps >> 16) & 0xff);
    g += static_cast<char>((caps >> 24) & 0xff);
    // Length of the whole scramble: 8 bytes in the first part, 12 in the second and the closing
    // zero make 21, or 0x15.
    g += '\x15';
    g += std::string(10, '\0');
    g += std::string("ijklmnopqrst") + '\0';  // scramble, second part
    g += plugin + '\0';
    return g;
  }

  int listener_ = -1;
  unsigned port_ = 0;
  std::thread thread_;
  std::vector<std::string> received_;
};

// Open() does not connect, so login errors come from Query(). The server accepts a single
// connection, so each FakeServer serves one call. The pool is local here, and the returned rows
// outlive this handle to it.
platform::Result<std::unique_ptr<store::MysqlRows>> QueryAt(unsigned port) {
  auto pool = store::MysqlPool::Open({"127.0.0.1", port, "fakeuser", kPassword, "fakedb"});
  if (!pool) return std::unexpected(pool.error());
  return (*pool)->Query("DO 1");
}

bool Contains(const std::vector<std::string>& packets, const std::string& needle) {
  for (const auto& p : packets) {
    if (p.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::uint32_t ClientFlags(const std::string& response) {
  auto b = [&](std::size_t i) {
    // Without the cast through unsigned char a byte such as 0x85 could be sign-extended to
    // 0xffffff85 and set flags the client never sent.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(response[i]));
  };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

TEST(MysqlLogin, announces_multiple_results_and_sets_names_in_order) {
  std::vector<std::string> statements;
  FakeServer server("mysql_native_password", [&](FakeServer::Conn& c) {
    if (!c.Read()) return;
    c.Send(kOk);
    while (auto p = c.Read()) {
      if (p->empty() || (*p)[0] != '\x03') break;  // COM_QUERY only; COM_QUIT ends
      statements.push_back(p->substr(1));
      // Each command starts a new exchange at number 0, so its answer carries number 1.
      c.seq = 1;
      c.Send(kOk);
    }
  });
  {
    // The rows must be gone before Finish() joins: while the connection is open, the script sits
    // in Read() until the timeout.
    auto rows = QueryAt(server.Port());
    ASSERT_TRUE(rows) << rows.error().text;
    EXPECT_EQ((*rows)->Columns().value_or(std::vector<std::string>{"?"}),
              std::vector<std::string>{});
    EXPECT_FALSE((*rows)->Next());
  }
  // The script fills statements on the server's thread, so they may be compared only after this
  // join.
  const auto& received = server.Finish();
  ASSERT_FALSE(received.empty());
  std::uint32_t flags = ClientFlags(received[0]);
  EXPECT_TRUE(flags & kMultiResults);
  EXPECT_FALSE(flags & kMultiStatements);
  EXPECT_FALSE(flags & kSsl);
  // Four bytes of flags and four of maximum packet size come first, which puts the character set
  // at offset 8.
  EXPECT_EQ(static_cast<unsigned char>(received[0][8]), 45u) << "utf8mb4_general_ci";
  EXPECT_EQ(statements, (std::vector<std::string>{"SET NAMES utf8mb4 COLLATE utf8mb4_general_ci",
                                                  "SET NAMES utf8mb4", "DO 1"}));
  EXPECT_FALSE(Contains(received, kPassword));
}

struct MethodCase {
  const char* name;
  std::string greeting_plugin;
  std::optional<std::string> switch_to;  // an auth switch after the first answer
};

TEST(MysqlLogin, refuses_login_methods_outside_the_four) {
  const std::vector<MethodCase> cases = {
      {"clear_text_switch", "mysql_native_password", "mysql_clear_password"},
      {"dialog_switch", "mysql_native_password", "dialog"},
      {"old_password_switch", "mysql_native_password", "mysql_old_password"},
      {"clear_text_greeting", "mysql_clear_password", std::nullopt},
      {"dialog_greeting", "dialog", std::nullopt},
  };
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.greeting_plugin, [&](FakeServer::Conn& conn) {
      if (!conn.Read()) return;
      // An auth switch request: 0xfe, the method's name, then a new 20-byte scramble, each of the
      // two ended by a zero.
      if (c.switch_to) conn.Send("\xfe" + *c.switch_to + '\0' + "abcdefghijklmnopqrst" + '\0');
      // Reads on until the client hangs up, so that anything it sends after the demand is recorded
      // and the password search covers it.
      while (conn.Read()) {
      }
    });
    auto rows = QueryAt(server.Port());
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().text,
              "Error 5010: the server asks for a login method other than mysql_native_password, "
              "caching_sha2_password, sha256_password and ed25519");
    EXPECT_EQ(rows.error().text.find(kPassword), std::string::npos);
    EXPECT_FALSE(Contains(server.Finish(), kPassword));
  }
}

TEST(MysqlLogin, ed25519_switch_is_followed_with_a_signature_not_the_password) {
  FakeServer server("mysql_native_password", [&](FakeServer::Conn& c) {
    if (!c.Read()) return;
    // The server's ed25519 asks for a signature of a 32-byte nonce.
    c.Send(std::string("\xfe") + "client_ed25519" + '\0' + std::string(32, 'n'));
    c.Read();
  });
  // The script ends without accepting the login, so the query fails whatever the client signed;
  // what counts is the recorded packets.
  EXPECT_FALSE(QueryAt(server.Port()));
  const auto& received = server.Finish();
  // The first packet is the handshake response, the second the answer to the switch.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].size(), 64u) << "an Ed25519 signature";
  EXPECT_FALSE(Contains(received, kPassword));
}

TEST(MysqlLogin, sha2_methods_fetch_the_servers_key_instead_of_sending_the_password) {
  // caching_sha2_password: the server asks for the full password (0x01 0x04);
  // without TLS the client must ask for the RSA key (0x02).
  {
    FakeServer server("caching_sha2_password", [&](FakeServer::Conn& c) {
      if (!c.Read()) return;
      c.Send(std::string("\x01\x04", 2));
      c.Read();
    });
    EXPECT_FALSE(QueryAt(server.Port()));
    const auto& received = server.Finish();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1], std::string("\x02", 1));
    EXPECT_FALSE(Contains(received, kPassword));
  }
  // A switch to caching_sha2_password is followed, not refused.
  {
    FakeServer server("mysql_native_password", [&](FakeServer::Conn& c) {
      if (!c.Read()) return;
      // The 0xfe stands in a literal of its own because a hex escape takes in every hex digit that
      // follows, and "cac" would be read as part of it.
      c.Send(std::string("\xfe") + "caching_sha2_password" + '\0' + "abcdefghijklmnopqrst" + '\0');
      if (!c.Read()) return;
      c.Send(std::string("\x01\x04", 2));
      c.Read();
    });
    auto rows = QueryAt(server.Port());
    ASSERT_FALSE(rows);
    // Failing at the key shows that the switch was followed; a refused method would give Error
    // 5010 instead.
    EXPECT_EQ(rows.error().text, "Error 2061: Couldn't read RSA public key from server");
    const auto& received = server.Finish();
    ASSERT_EQ(received.size(), 3u);
    // The scrambled password of this method is a SHA-256 result, hence 32 bytes; the request for
    // the key comes only after it.
    EXPECT_EQ(received[1].size(), 32u);
    EXPECT_EQ(received[2], std::string("\x02", 1));
  }
  // sha256_password: the client's first answer asks for the key (0x01).
  {
    FakeServer server("sha256_password", [&](FakeServer::Conn& c) { c.Read(); });
    EXPECT_FALSE(QueryAt(server.Port()));
    const auto& received = server.Finish();
    ASSERT_EQ(received.size(), 1u);
    // The response names the method it answers for, so the client did use sha256_password and not
    // a default of its own.
    EXPECT_NE(received[0].find(std::string("sha256_password")), std::string::npos);
    EXPECT_FALSE(Contains(received, kPassword));
  }
}

}  // namespace
