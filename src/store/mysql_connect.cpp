#include "store/mysql_connect.h"

#include <errmsg.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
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
// is closed unused, as if the server had refused it, so that the records
// (PINs and passwords among them) never cross the network in clear.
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

}  // namespace

void EnsureThread() { thread_local ThreadInit init; }

platform::Result<ConnPtr> Connect(const MysqlParams& params) {
  ConnPtr conn(mysql_init(nullptr));
  if (!conn) return platform::Fail("Error 2008: the client library ran out of memory");
  MYSQL* m = conn.get();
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
      // only when it also checks the certificate, so Connect looks at the
      // session's cipher itself before sending anything.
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
  const char* database = params.database.empty() ? nullptr : params.database.c_str();
  auto waiting_since = std::chrono::steady_clock::now();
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
