#include "store/mysql_connect.h"

#include <errmsg.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// Waits on the library's socket for what its non-blocking call asked
// (status), within its own timeout and the deadline; what came, as the
// call that continues takes it.
int AwaitLibrary(MYSQL* m, int status, SteadyClock::time_point deadline) {
  pollfd p{.fd = mysql_get_socket(m), .events = 0, .revents = 0};
  if ((status & MYSQL_WAIT_READ) != 0) p.events |= POLLIN;
  if ((status & MYSQL_WAIT_WRITE) != 0) p.events |= POLLOUT;
  if ((status & MYSQL_WAIT_EXCEPT) != 0) p.events |= POLLPRI;
  int rc = 0;
  do {
    int wait_ms = MillisLeft(deadline);
    if ((status & MYSQL_WAIT_TIMEOUT) != 0) {
      wait_ms = std::min(wait_ms, static_cast<int>(mysql_get_timeout_value_ms(m)));
    }
    rc = ::poll(&p, 1, wait_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return MYSQL_WAIT_TIMEOUT;
  int ready = 0;
  if ((p.revents & POLLIN) != 0) ready |= MYSQL_WAIT_READ;
  if ((p.revents & POLLOUT) != 0) ready |= MYSQL_WAIT_WRITE;
  if ((p.revents & POLLPRI) != 0) ready |= MYSQL_WAIT_EXCEPT;
  // A closed or failed socket is told to whatever the library waits for,
  // which then meets the error itself.
  if ((p.revents & (POLLHUP | POLLERR)) != 0)
    ready |= status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
  return ready;
}

enum class Greeting { kOffersTls, kNoTls, kSilent, kUnread };

// The server's greeting, looked at where it waits in the socket (MSG_PEEK:
// the library still reads it whole): three bytes of length, one of
// sequence, then protocol 10, the server's version ended by a zero byte, a
// four-byte thread id, eight bytes of the challenge, a filler byte and the
// low two bytes of the server's capabilities. Waits for the bytes up to
// those, within the deadline: kSilent when it passes first; kUnread for
// anything else (an error packet in its place, a closed link), which the
// library then meets and tells in its own words.
Greeting PeekGreeting(int fd, SteadyClock::time_point deadline) {
  unsigned char buf[512];
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int rc = ::poll(&p, 1, MillisLeft(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return Greeting::kSilent;
    if (rc != 1) return Greeting::kUnread;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Greeting::kUnread;
    const auto have = static_cast<std::size_t>(n);
    if (have > 4 && buf[4] != 10) return Greeting::kUnread;
    std::size_t version_end = 5;
    while (version_end < have && buf[version_end] != 0) ++version_end;
    const std::size_t flags_at = version_end + 1 + 4 + 8 + 1;
    if (version_end < have && flags_at + 2 <= have) {
      const unsigned flags = buf[flags_at] | (static_cast<unsigned>(buf[flags_at + 1]) << 8);
      return (flags & CLIENT_SSL) != 0 ? Greeting::kOffersTls : Greeting::kNoTls;
    }
    if (have == sizeof buf) return Greeting::kUnread;
    if (SteadyClock::now() >= deadline) return Greeting::kSilent;
    // Part of the greeting is in: the rest follows within a moment, and
    // a poll would only say again that bytes are waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Logs in where TLS is required. The library reads the server's greeting
// and answers it with the login (the user name and the answer to the
// password challenge) in one go, in clear to a server that offers no TLS
// unless it also checks the certificate. Run through its non-blocking
// calls, the connection comes back here before the greeting is read: a
// greeting without TLS ends it before anything is sent, as the library
// itself does under `verify`. (Over loopback a greeting may come before
// the library's first read and be answered at once; nothing crosses a
// network there, and the cipher is still checked before any statement.)
// False with no_tls set for such a server; false alone when the library
// failed, its error on m.
bool ConnectWhereTlsIsOffered(MYSQL* m, const MysqlParams& params, const char* database,
                              bool& no_tls) {
  // The link and the greeting within the connect bound, as the library's
  // blocking login has them; its reads after that within the read bound.
  const auto greeting_by = SteadyClock::now() + std::chrono::seconds(kConnectTimeout);
  const auto deadline = greeting_by + std::chrono::seconds(kReadTimeout);
  MYSQL* done = nullptr;
  int status = mysql_real_connect_start(
      &done, m, params.host.c_str(), params.user.c_str(), params.password.c_str(), database,
      static_cast<unsigned>(params.port), nullptr, CLIENT_MULTI_RESULTS);
  bool greeted = false;
  while (status != 0) {
    int ready = AwaitLibrary(m, status, greeted ? deadline : greeting_by);
    // The library has sent nothing yet: it waits for the link to open, or
    // for the greeting.
    if (!greeted && ready != MYSQL_WAIT_TIMEOUT) {
      greeted = true;
      switch (PeekGreeting(mysql_get_socket(m), greeting_by)) {
        case Greeting::kNoTls:
          no_tls = true;
          return false;
        case Greeting::kSilent:
          ready = MYSQL_WAIT_TIMEOUT;
          break;
        case Greeting::kOffersTls:
        case Greeting::kUnread:
          break;
      }
    }
    status = mysql_real_connect_cont(&done, m, ready);
  }
  return done != nullptr;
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
  // The login under TLS runs through the library's non-blocking calls
  // (ConnectWhereTlsIsOffered); the blocking ones work as before on it.
  if (tls) options.push_back({MYSQL_OPT_NONBLOCK, nullptr, "MYSQL_OPT_NONBLOCK"});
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
  const char* database = params.database.empty() ? nullptr : params.database.c_str();
  bool no_tls = false;
  const bool connected =
      tls ? ConnectWhereTlsIsOffered(m, params, database, no_tls)
          : mysql_real_connect(m, params.host.c_str(), params.user.c_str(), params.password.c_str(),
                               database, static_cast<unsigned>(params.port), nullptr,
                               CLIENT_MULTI_RESULTS) != nullptr;
  if (no_tls) return platform::Fail(kNotEncrypted);
  if (!connected) {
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

platform::Result<std::chrono::steady_clock::time_point> Run(MYSQL* m, std::string_view statement,
                                                            std::string_view password) {
  const auto since = std::chrono::steady_clock::now();
  if (mysql_real_query(m, statement.data(), statement.size()) != 0) {
    return platform::Fail(WaitErrorOf(m, password, since));
  }
  return since;
}

}  // namespace store::mysql
