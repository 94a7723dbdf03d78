#include "store/mysql_connect.h"

#include <errmsg.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text/fd.h"
#include "platform/text/quote.h"
#include "store/mysql_errors.h"

namespace store::mysql {

namespace {

// The server offers its own method first; anything outside this list (clear
// text, dialog, old-style, ...) is refused by the client library. The
// library matches a method by substring of this text, so it holds the four
// names exactly and nothing that another method's name contains. None of
// them lets the password cross the network in clear: ed25519 and
// mysql_native_password send a proof of it, and the SHA-2 methods send it
// in full only inside TLS or encrypted with the server's RSA key.
constexpr const char* kLoginMethods =
    "mysql_native_password,caching_sha2_password,sha256_password,client_ed25519";
// Only a statement can name a collation; the handshake carries a character
// set number at best.
constexpr std::string_view kLoginCollation = "SET NAMES utf8mb4 COLLATE utf8mb4_general_ci";
// The connection's working character set, run on every new connection:
// utf8mb4, the whole of UTF-8, so that a character beyond the Basic
// Multilingual Plane reaches the record as the server's bytes instead of "?"
// (two names differing only there would otherwise share one key).
constexpr std::string_view kConnectionCharset = "SET NAMES utf8mb4";

// A server that answers without TLS when TLS is asked for: the connection
// is closed before the login, as if the server had refused it, so that
// neither the login nor the records (PINs and passwords among them) cross
// the network in clear.
constexpr const char* kNotEncrypted =
    "Error 2026: TLS/SSL error: the server did not encrypt the connection, and TLS is required "
    "(closed before any statement)";

struct ThreadInit {
  ThreadInit() { mysql_thread_init(); }
  ~ThreadInit() { mysql_thread_end(); }
  ThreadInit(const ThreadInit&) = delete;
  ThreadInit& operator=(const ThreadInit&) = delete;
};

// The server's and the TLS library's own words leave out what the
// operator needs to tell these cases apart: a refused login looks the same
// for a wrong password and for a user that requires TLS, and a failed
// certificate check does not say against what it was made. Each hint goes
// after the words the server or the library wrote, which stay as they are.
std::string LoginHint(const MysqlParams& params, unsigned code) {
  std::string hint;
  if (code == 1045 /* ER_ACCESS_DENIED_ERROR */ && params.tls == TlsMode::kOff) {
    hint += " (TLS is off: a user who must log in over TLS is refused in these words too)";
  }
  if (code == 1045 && params.password.empty()) {
    hint += " (no password is set: it goes in PASSWORD in /etc/default/dialstow)";
  }
  // A user with rights on its own schema only is refused a schema it does
  // not know in these words, not as an unknown database.
  if (code == 1044 /* ER_DBACCESS_DENIED_ERROR */) {
    hint += " (a misspelt database setting, or a grant on this database missing)";
  }
  // The library names the host it tried, never the port.
  if (code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR) {
    hint += " (tried " + params.host + " port " + std::to_string(params.port) + ")";
  }
  if (code == CR_SSL_CONNECTION_ERROR && params.tls == TlsMode::kVerify) {
    hint += " (the server's certificate must be signed by the CA in " +
            platform::text::QuoteAscii(params.ca_file) + " and name the host " +
            platform::text::QuoteAscii(params.host) + ")";
  }
  return hint;
}

using SteadyClock = std::chrono::steady_clock;

int MillisLeft(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Connects without blocking past the deadline; an invalid Fd when the
// address takes no connection in time.
platform::text::Fd ConnectBefore(const addrinfo& ai, SteadyClock::time_point deadline) {
  platform::text::Fd fd(
      ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (!fd) return {};
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) return {};
  pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
  int rc = 0;
  do {
    rc = ::poll(&p, 1, MillisLeft(deadline));
  } while (rc < 0 && errno == EINTR);
  int err = 0;
  socklen_t len = sizeof err;
  if (rc != 1 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    return {};
  }
  return fd;
}

// Reads exactly n bytes before the deadline; false on silence, an error or
// the end of the stream.
bool ReadBefore(int fd, std::string& into, std::size_t n, SteadyClock::time_point deadline) {
  while (into.size() < n) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int rc = ::poll(&p, 1, MillisLeft(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc != 1) return false;
    char chunk[512];
    ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, n - into.size()), 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    into.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

// Whether the server's greeting offers TLS, read on a connection of its own
// that sends nothing at all. The client library sends the login (the user
// name and the answer to the password challenge) before it learns that the
// server will not encrypt, unless it also checks the certificate; this
// look comes first so that, where TLS is required, nothing of the login
// ever crosses in clear. nullopt when the greeting cannot be read or is
// not one: the login that follows meets the same fault and tells it in the
// library's words.
std::optional<bool> GreetingOffersTls(const MysqlParams& params) {
  const auto deadline = SteadyClock::now() + std::chrono::seconds(kConnectTimeout);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(params.port);
  if (::getaddrinfo(params.host.c_str(), port.c_str(), &hints, &found) != 0) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  platform::text::Fd fd;
  for (const addrinfo* ai = found; ai != nullptr && !fd; ai = ai->ai_next) {
    fd = ConnectBefore(*ai, deadline);
  }
  if (!fd) return std::nullopt;
  // A packet: three bytes of length, one of sequence, then the greeting:
  // protocol 10, the server's version ended by a zero byte, a four-byte
  // thread id, eight bytes of the challenge, a filler byte and the low two
  // bytes of the server's capabilities.
  std::string header;
  if (!ReadBefore(fd.get(), header, 4, deadline)) return std::nullopt;
  const std::size_t length =
      static_cast<unsigned char>(header[0]) |
      (static_cast<std::size_t>(static_cast<unsigned char>(header[1])) << 8) |
      (static_cast<std::size_t>(static_cast<unsigned char>(header[2])) << 16);
  if (length == 0 || length > 4096) return std::nullopt;
  std::string greeting;
  if (!ReadBefore(fd.get(), greeting, length, deadline)) return std::nullopt;
  if (static_cast<unsigned char>(greeting[0]) != 10) return std::nullopt;
  const std::size_t version_end = greeting.find('\0', 1);
  const std::size_t flags_at = version_end + 1 + 4 + 8 + 1;
  if (version_end == std::string::npos || flags_at + 2 > greeting.size()) return std::nullopt;
  const unsigned flags =
      static_cast<unsigned char>(greeting[flags_at]) |
      (static_cast<unsigned>(static_cast<unsigned char>(greeting[flags_at + 1])) << 8);
  return (flags & CLIENT_SSL) != 0;
}

// What every session asks of the client library; the values are read when
// the options are set, so they may live on this function's stack.
platform::Status SetOptions(MYSQL* m, const MysqlParams& params) {
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  unsigned local_infile = 0;
  unsigned connect_timeout = kConnectTimeout;
  unsigned read_timeout = kReadTimeout;
  unsigned write_timeout = kWriteTimeout;
  my_bool no = 0;
  my_bool yes = 1;
  const bool tls = params.tls != TlsMode::kOff;
  const bool verify = params.tls == TlsMode::kVerify;
  struct Option {
    mysql_option option;
    const void* value;
    const char* name;
  };
  std::vector<Option> options = {
      {MYSQL_OPT_PROTOCOL, &protocol, "MYSQL_OPT_PROTOCOL"},
      {MARIADB_OPT_RESTRICTED_AUTH, kLoginMethods, "MARIADB_OPT_RESTRICTED_AUTH"},
      {MYSQL_SET_CHARSET_NAME, "utf8mb4", "MYSQL_SET_CHARSET_NAME"},
      // Asks the library to refuse a server that offers no TLS; it does so
      // only when it also checks the certificate, so Connect reads the
      // server's greeting itself before the login, and looks at the
      // session's cipher before the first statement.
      {MYSQL_OPT_SSL_ENFORCE, tls ? &yes : &no, "MYSQL_OPT_SSL_ENFORCE"},
      {MYSQL_OPT_SSL_VERIFY_SERVER_CERT, verify ? &yes : &no, "MYSQL_OPT_SSL_VERIFY_SERVER_CERT"},
      {MYSQL_OPT_LOCAL_INFILE, &local_infile, "MYSQL_OPT_LOCAL_INFILE"},
      {MYSQL_OPT_RECONNECT, &no, "MYSQL_OPT_RECONNECT"},
      {MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout, "MYSQL_OPT_CONNECT_TIMEOUT"},
      {MYSQL_OPT_READ_TIMEOUT, &read_timeout, "MYSQL_OPT_READ_TIMEOUT"},
      {MYSQL_OPT_WRITE_TIMEOUT, &write_timeout, "MYSQL_OPT_WRITE_TIMEOUT"},
  };
  // Any TLS option switches the library's TLS on, so the CA file is named
  // only where it is checked.
  if (verify) options.push_back({MYSQL_OPT_SSL_CA, params.ca_file.c_str(), "MYSQL_OPT_SSL_CA"});
  for (const Option& o : options) {
    if (mysql_options(m, o.option, o.value) != 0) {
      return platform::Fail(std::string("the MySQL client library refuses option ") + o.name);
    }
  }
  return {};
}

}  // namespace

void EnsureThread() { thread_local ThreadInit init; }

platform::Result<ConnPtr> Connect(const MysqlParams& params) {
  ConnPtr conn(mysql_init(nullptr));
  if (!conn) return platform::Fail("Error 2008: the client library ran out of memory");
  MYSQL* m = conn.get();
  if (auto set = SetOptions(m, params); !set) return platform::Fail(set.error());
  const bool tls = params.tls != TlsMode::kOff;
  const auto waiting_since = std::chrono::steady_clock::now();
  if (tls) {
    if (GreetingOffersTls(params) == false) return platform::Fail(kNotEncrypted);
    // The look at the greeting and the login share one bound: a server that
    // kept silent through the one gets a second at most for the other.
    const auto spent = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - waiting_since);
    unsigned left = spent.count() >= kConnectTimeout - 1
                        ? 1u
                        : kConnectTimeout - static_cast<unsigned>(spent.count());
    if (mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &left) != 0) {
      return platform::Fail("the MySQL client library refuses option MYSQL_OPT_CONNECT_TIMEOUT");
    }
  }
  const char* database = params.database.empty() ? nullptr : params.database.c_str();
  if (mysql_real_connect(m, params.host.c_str(), params.user.c_str(), params.password.c_str(),
                         database, static_cast<unsigned>(params.port), nullptr,
                         CLIENT_MULTI_RESULTS) == nullptr) {
    platform::Error error = WaitErrorOf(m, params.password, waiting_since, kConnectTimeout);
    error.text += LoginHint(params, mysql_errno(m));
    return platform::Fail(std::move(error));
  }
  // The login's own exchange sends no statement; the first one waits until
  // the link is known to be what the mode asks (a statement run by the
  // library's init command would go out before this check).
  if (tls && mysql_get_ssl_cipher(m) == nullptr) return platform::Fail(kNotEncrypted);
  for (const std::string_view statement : {kLoginCollation, kConnectionCharset}) {
    if (mysql_real_query(m, statement.data(), statement.size()) != 0) {
      return platform::Fail(ErrorOf(m, params.password));
    }
  }
  return conn;
}

bool Alive(MYSQL* m) {
  my_socket fd = mysql_get_socket(m);
  if (fd < 0) return false;
  char byte;
  for (;;) {
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace store::mysql
