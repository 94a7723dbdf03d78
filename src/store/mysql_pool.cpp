#include "store/mysql_pool.h"

#include <arpa/inet.h>
#include <errmsg.h>
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/text/errno_text.h"
#include "platform/text/mask.h"
#include "platform/text/quote.h"

namespace store {

bool InitClientLibrary() { return mysql_library_init(0, nullptr, nullptr) == 0; }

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
constexpr const char* kLoginCollation = "SET NAMES utf8mb4 COLLATE utf8mb4_general_ci";
// The connection's working character set, run on every new connection:
// utf8mb4, the whole of UTF-8, so that a character beyond the Basic
// Multilingual Plane reaches the record as the server's bytes instead of "?"
// (two names differing only there would otherwise share one key).
constexpr std::string_view kConnectionCharset = "SET NAMES utf8mb4";
constexpr std::size_t kDefaultMaxIdle = 2;
// Tries with a pooled (or new) connection before the last one on a new one.
constexpr int kPooledTries = 2;
// Bounds on every wait for the server, in seconds. The client library
// applies the read and write bounds to each single wait for the socket, not
// to a whole statement: a statement that keeps streaming rows runs as long
// as it needs, while one whose server falls silent ends after
// kReadTimeout. Connecting (TCP and the login exchange) is bounded by
// kConnectTimeout. A healthy server answers each read within milliseconds,
// and even a procedure that sorts a million rows before its first row
// stays well inside the read bound.
constexpr unsigned kConnectTimeout = 10;
constexpr unsigned kReadTimeout = 30;
constexpr unsigned kWriteTimeout = 30;

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct ResultFreer {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using ConnPtr = std::unique_ptr<MYSQL, MysqlCloser>;
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFreer>;

// The client library keeps per-thread state; set it up on a thread's first
// use and release it when the thread ends.
struct ThreadInit {
  ThreadInit() { mysql_thread_init(); }
  ~ThreadInit() { mysql_thread_end(); }
  ThreadInit(const ThreadInit&) = delete;
  ThreadInit& operator=(const ThreadInit&) = delete;
};

void EnsureThread() { thread_local ThreadInit init; }

bool IsClientError(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) ||
         (code >= CER_MIN_ERROR && code < CER_MIN_ERROR + 1000);
}

// Server errors after which the session is gone although the code is the
// server's own.
bool EndsSession(unsigned code) {
  return code == 1053 /* ER_SERVER_SHUTDOWN */ || code == 1927 /* ER_CONNECTION_KILLED */;
}

// The server's refusals of a statement for a grant the user does not hold:
// no right on the schema at all, on a table or column (SELECT), on a routine
// (EXECUTE). A wrong password (1045) is a failed login, not one of these.
bool LacksRight(unsigned code) {
  return code == 1044 /* ER_DBACCESS_DENIED_ERROR */ ||
         code == 1142 /* ER_TABLEACCESS_DENIED_ERROR */ ||
         code == 1143 /* ER_COLUMNACCESS_DENIED_ERROR */ ||
         code == 1370 /* ER_PROCACCESS_DENIED_ERROR */;
}

std::string Format(const char* pattern, unsigned code, const char* a, const char* b = nullptr) {
  int n = b != nullptr ? std::snprintf(nullptr, 0, pattern, code, a, b)
                       : std::snprintf(nullptr, 0, pattern, code, a);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    if (b != nullptr) {
      std::snprintf(out.data(), out.size() + 1, pattern, code, a, b);
    } else {
      std::snprintf(out.data(), out.size() + 1, pattern, code, a);
    }
  }
  return out;
}

std::string RawErrorText(MYSQL* m) {
  unsigned code = mysql_errno(m);
  // The library's own text for a refused login method names garbage (bytes
  // of the client's handshake) when the server switched methods.
  if (code == CR_PLUGIN_NOT_ALLOWED) {
    return Format("Error %u: %s", code,
                  "the server asks for a login method other than mysql_native_password, "
                  "caching_sha2_password, sha256_password and ed25519");
  }
  const char* message = mysql_error(m);
  const char* state = mysql_sqlstate(m);
  // The client library labels its own failures "HY000"; the server sent
  // nothing, so they carry no SQLSTATE.
  if (IsClientError(code) || state == nullptr || state[0] == '\0' ||
      std::strcmp(state, "00000") == 0) {
    return Format("Error %u: %s", code, message);
  }
  return Format("Error %u (%s): %s", code, state, message);
}

// What kind of failure the session's last error is. The client library's
// own errors are about the connection (the server gave no answer); the
// server's own refuse the statement and leave the session usable, unless
// they ended it.
platform::ErrorKind KindOf(MYSQL* m) {
  unsigned code = mysql_errno(m);
  switch (code) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_IPSOCK_ERROR:
    case CR_UNKNOWN_HOST:
      return platform::ErrorKind::Network;
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
      return platform::ErrorKind::Closed;
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_MALFORMED_PACKET:
    case CR_NET_PACKET_TOO_LARGE:
    case CR_SERVER_HANDSHAKE_ERR:
      return platform::ErrorKind::Protocol;
    default:
      break;
  }
  if (EndsSession(code)) return platform::ErrorKind::Closed;
  if (IsClientError(code)) return platform::ErrorKind::Other;
  if (LacksRight(code)) return platform::ErrorKind::PermissionDenied;
  return platform::ErrorKind::ServerError;
}

// The server's own words may echo the password (a refused login for a user
// whose name is the password, a procedure that signals what it was given).
std::string ErrorText(MYSQL* m, std::string_view password) {
  return platform::text::MaskSecret(RawErrorText(m), password);
}

platform::Error ErrorOf(MYSQL* m, std::string_view password) {
  return platform::Error{ErrorText(m, password), KindOf(m)};
}

// The client library reports a read that ran out of time as a lost
// connection, in the same words as a server that closed it; only the time
// spent waiting tells the two apart, and the operator needs to know which.
std::string WaitErrorText(MYSQL* m, std::string_view password,
                          std::chrono::steady_clock::time_point waiting_since,
                          unsigned bound_seconds = kReadTimeout) {
  std::string text = ErrorText(m, password);
  const auto bound = std::chrono::seconds(bound_seconds) - std::chrono::milliseconds(500);
  const unsigned code = mysql_errno(m);
  const bool lost =
      code == CR_SERVER_LOST || code == CR_CONN_HOST_ERROR || code == CR_CONNECTION_ERROR;
  if (lost && std::chrono::steady_clock::now() - waiting_since >= bound) {
    text += " (no answer from the server for " + std::to_string(bound_seconds) + " s)";
  }
  return text;
}

platform::Error WaitErrorOf(MYSQL* m, std::string_view password,
                            std::chrono::steady_clock::time_point waiting_since,
                            unsigned bound_seconds = kReadTimeout) {
  return platform::Error{WaitErrorText(m, password, waiting_since, bound_seconds), KindOf(m)};
}

// A connection goes back to the pool only when the server's answer was read
// to its end and no error left the session in doubt.
bool Reusable(MYSQL* m) {
  unsigned code = mysql_errno(m);
  if (code != 0 && (IsClientError(code) || EndsSession(code))) return false;
  return !mysql_more_results(m);
}

// A look at an idle connection's socket without blocking: nothing to read
// means alive; an end of stream, unexpected bytes (such as the server's
// farewell) or an error mean it cannot carry a statement.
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

bool HostNameByte(unsigned char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '-' || ch == '.' || ch == '_';
}

platform::Status CheckParams(const MysqlParams& p) {
  auto refuse = [](std::string why) {
    return platform::Fail("invalid database connection parameters: " + why,
                          platform::ErrorKind::RefusedInput);
  };
  if (p.host.empty()) return refuse("the host is empty");
  if (p.host.size() > 255) return refuse("the host is longer than 255 bytes");
  bool name = true;
  for (const char ch : p.host) name = name && HostNameByte(static_cast<unsigned char>(ch));
  in6_addr v6;
  if (!name && inet_pton(AF_INET6, p.host.c_str(), &v6) != 1) {
    return refuse("the host " + platform::text::QuoteAscii(p.host) +
                  " is neither a host name nor an address");
  }
  if (p.port <= 0 || p.port > 65535) {
    return refuse("the port " + std::to_string(p.port) + " is out of range");
  }
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has_nul(p.user)) return refuse("the user holds a NUL byte");
  if (has_nul(p.password)) return refuse("the password holds a NUL byte");
  if (has_nul(p.database)) return refuse("the database holds a NUL byte");
  if (p.tls == TlsMode::kVerify) {
    if (p.ca_file.empty()) return refuse("TLS verify needs a CA file");
    if (has_nul(p.ca_file)) return refuse("the CA file holds a NUL byte");
    // The client library would only say that the handshake failed, at every
    // connection; a file that cannot be read is the operator's to fix now.
    std::FILE* ca = std::fopen(p.ca_file.c_str(), "rb");
    if (ca == nullptr) {
      return refuse("the CA file " + platform::text::QuoteAscii(p.ca_file) +
                    " cannot be read: " + platform::text::ErrnoText(errno));
    }
    std::fclose(ca);
  }
  return {};
}

}  // namespace

platform::Result<TlsMode> ParseTlsMode(std::string_view text) {
  if (text == "off") return TlsMode::kOff;
  if (text == "required") return TlsMode::kRequired;
  if (text == "verify") return TlsMode::kVerify;
  return platform::Fail(
      "the TLS mode " + platform::text::QuoteAscii(text) + " is none of off, required and verify",
      platform::ErrorKind::RefusedInput);
}

struct MysqlPool::Impl {
  MysqlParams params;
  mutable std::mutex mu;
  std::vector<ConnPtr> idle;              // guarded by mu
  bool closed = false;                    // guarded by mu
  std::size_t maxIdle = kDefaultMaxIdle;  // guarded by mu
  std::atomic<std::size_t> open{0};
  std::atomic<std::uint64_t> logins{0};

  platform::Result<ConnPtr> Connect() {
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
        {MYSQL_INIT_COMMAND, kLoginCollation, "MYSQL_INIT_COMMAND"},
        // With TLS asked for, a server that offers none is refused rather
        // than spoken to in clear.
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
      error.text += LoginHint(mysql_errno(m));
      return platform::Fail(std::move(error));
    }
    if (mysql_real_query(m, kConnectionCharset.data(), kConnectionCharset.size()) != 0) {
      return platform::Fail(ErrorOf(m, params.password));
    }
    open.fetch_add(1);
    return conn;
  }

  // The server's and the TLS library's own words leave out what the
  // operator needs to tell these cases apart: a refused login looks the same
  // for a wrong password and for a user that requires TLS, and a failed
  // certificate check does not say against what it was made.
  std::string LoginHint(unsigned code) const {
    if (code == 1045 /* ER_ACCESS_DENIED_ERROR */ && params.tls == TlsMode::kOff) {
      return " (TLS is off: a user who must log in over TLS is refused in these words too)";
    }
    if (code == CR_SSL_CONNECTION_ERROR && params.tls == TlsMode::kVerify) {
      return " (the server's certificate must be signed by the CA in " +
             platform::text::QuoteAscii(params.ca_file) + " and name the host " +
             platform::text::QuoteAscii(params.host) + ")";
    }
    return "";
  }

  void Drop(ConnPtr conn) {
    if (!conn) return;
    conn.reset();
    open.fetch_sub(1);
  }

  void Release(ConnPtr conn, bool reusable) {
    if (!conn) return;
    if (reusable) {
      std::lock_guard lock(mu);
      if (!closed && idle.size() < maxIdle) {
        idle.push_back(std::move(conn));
        return;
      }
    }
    Drop(std::move(conn));
  }

  class Lease;
};

// A connection held for one statement: back to the pool when the lease ends
// and the session is clean (its answer read to the end, no error in doubt),
// closed otherwise; Drop closes it at once, Take hands it on to the rows.
class MysqlPool::Impl::Lease {
 public:
  explicit Lease(Impl& pool) : pool_(pool) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (!conn_) return;
    const bool reusable = Reusable(conn_.get());
    pool_.Release(std::move(conn_), reusable);
  }

  void Hold(ConnPtr conn) { conn_ = std::move(conn); }
  MYSQL* get() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }
  void Drop() { pool_.Drop(std::move(conn_)); }
  ConnPtr Take() { return std::move(conn_); }

 private:
  Impl& pool_;
  ConnPtr conn_;
};

struct MysqlRows::Impl {
  std::shared_ptr<MysqlPool> pool;
  ConnPtr conn;
  ResultPtr result;
  std::vector<std::string> columns;
  MYSQL_ROW row = nullptr;
  unsigned long* lengths = nullptr;
  bool done = false;
  bool closed = false;
  bool stream_broke = false;
  std::optional<platform::Error> err;
};

MysqlRows::MysqlRows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MysqlRows::~MysqlRows() { Close(); }

platform::Result<std::vector<std::string>> MysqlRows::Columns() const {
  if (impl_->closed) return platform::Fail("the rows are closed");
  return impl_->columns;
}

bool MysqlRows::Next() {
  Impl& r = *impl_;
  r.row = nullptr;
  r.lengths = nullptr;
  if (r.closed || r.done || !r.result) return false;
  EnsureThread();
  const auto waiting_since = std::chrono::steady_clock::now();
  r.row = mysql_fetch_row(r.result.get());
  if (r.row != nullptr) {
    r.lengths = mysql_fetch_lengths(r.result.get());
    return true;
  }
  r.done = true;
  if (mysql_errno(r.conn.get()) != 0) {
    r.err = WaitErrorOf(r.conn.get(), r.pool->impl_->params.password, waiting_since);
    r.stream_broke = true;
  }
  return false;
}

bool MysqlRows::NextMayWait() const {
  const Impl& r = *impl_;
  if (r.closed || r.done || !r.result) return false;
  pollfd p{static_cast<int>(mysql_get_socket(r.conn.get())), POLLIN, 0};
  return ::poll(&p, 1, 0) <= 0;
}

platform::Status MysqlRows::Scan(std::vector<std::optional<std::string>>& values) {
  Impl& r = *impl_;
  if (r.closed) return platform::Fail("the rows are closed");
  if (r.row == nullptr || r.lengths == nullptr) return platform::Fail("no current row to scan");
  if (values.size() != r.columns.size()) {
    return platform::Fail("expected " + std::to_string(r.columns.size()) + " values in Scan, not " +
                          std::to_string(values.size()));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (r.row[i] == nullptr) {
      values[i].reset();
    } else {
      values[i].emplace(r.row[i], r.lengths[i]);
    }
  }
  return {};
}

std::optional<platform::Error> MysqlRows::Err() const { return impl_->err; }

void MysqlRows::Close() {
  Impl& r = *impl_;
  if (r.closed) return;
  r.closed = true;
  r.row = nullptr;
  r.lengths = nullptr;
  if (!r.conn) return;
  EnsureThread();
  MYSQL* m = r.conn.get();
  // Freeing a streamed result reads its unread rows off the wire.
  r.result.reset();
  // After an error in place of a row the server has ended the statement;
  // asking for more would wait for an answer that never comes.
  if (!r.stream_broke && mysql_errno(m) == 0) {
    while (mysql_more_results(m)) {
      if (mysql_next_result(m) != 0) break;  // an error here is discarded with the rest
      if (mysql_field_count(m) > 0) {
        ResultPtr rest(mysql_use_result(m));
        if (!rest) break;
      }
    }
  }
  bool reusable = Reusable(m);
  r.pool->impl_->Release(std::move(r.conn), reusable);
}

MysqlPool::MysqlPool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MysqlPool::~MysqlPool() = default;

platform::Result<std::shared_ptr<MysqlPool>> MysqlPool::Open(MysqlParams params) {
  if (auto ok = CheckParams(params); !ok) return platform::Fail(ok.error());
  auto impl = std::make_unique<Impl>();
  impl->params = std::move(params);
  return std::shared_ptr<MysqlPool>(new MysqlPool(std::move(impl)));
}

platform::Result<std::unique_ptr<MysqlRows>> MysqlPool::Query(std::string_view statement) {
  EnsureThread();
  Impl& p = *impl_;
  for (int attempt = 0; attempt <= kPooledTries; ++attempt) {
    Impl::Lease lease(p);
    bool pooled = false;
    {
      std::lock_guard lock(p.mu);
      if (p.closed) return platform::Fail("the database pool is closed");
      if (attempt < kPooledTries && !p.idle.empty()) {
        lease.Hold(std::move(p.idle.back()));
        p.idle.pop_back();
        pooled = true;
      }
    }
    if (pooled && !Alive(lease.get())) {
      lease.Drop();
      continue;
    }
    if (!lease) {
      auto made = p.Connect();
      if (!made) return platform::Fail(made.error());
      ++p.logins;
      lease.Hold(std::move(*made));
    }
    MYSQL* m = lease.get();
    auto waiting_since = std::chrono::steady_clock::now();
    if (mysql_real_query(m, statement.data(), statement.size()) != 0) {
      // Gone before the statement could be written: it never ran.
      if (pooled && mysql_errno(m) == CR_SERVER_GONE_ERROR) {
        lease.Drop();
        continue;
      }
      return platform::Fail(WaitErrorOf(m, p.params.password, waiting_since));
    }
    auto rows = std::make_unique<MysqlRows::Impl>();
    rows->pool = shared_from_this();
    // Skip the column-less results (a procedure's updates) in front of the
    // first set that has columns.
    while (mysql_field_count(m) == 0) {
      waiting_since = std::chrono::steady_clock::now();
      int next = mysql_more_results(m) ? mysql_next_result(m) : -1;
      if (next > 0) return platform::Fail(WaitErrorOf(m, p.params.password, waiting_since));
      if (next < 0) {
        // No result set at all: rows without columns, the connection clean
        // and back in the pool as the lease ends.
        rows->done = true;
        return std::unique_ptr<MysqlRows>(new MysqlRows(std::move(rows)));
      }
    }
    rows->result.reset(mysql_use_result(m));
    if (!rows->result) return platform::Fail(ErrorOf(m, p.params.password));
    unsigned count = mysql_num_fields(rows->result.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(rows->result.get());
    rows->columns.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      rows->columns.emplace_back(fields[i].name, fields[i].name_length);
    }
    rows->conn = lease.Take();
    return std::unique_ptr<MysqlRows>(new MysqlRows(std::move(rows)));
  }
  // Not reached: the last try uses a new connection, which never retries.
  return platform::Fail("Error 2006: the server has gone away", platform::ErrorKind::Closed);
}

void MysqlPool::Close() {
  std::vector<ConnPtr> idle;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    idle.swap(impl_->idle);
  }
  EnsureThread();
  for (auto& conn : idle) impl_->Drop(std::move(conn));
}

std::size_t MysqlPool::IdleCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idle.size();
}

void MysqlPool::KeepIdle(std::size_t n) {
  std::lock_guard lock(impl_->mu);
  impl_->maxIdle = n;
}

std::string MysqlPool::Origin() const {
  return impl_->params.host + ":" + std::to_string(impl_->params.port) + "/" +
         impl_->params.database;
}

std::size_t MysqlPool::OpenCount() const { return impl_->open.load(); }
std::uint64_t MysqlPool::Logins() const { return impl_->logins.load(); }

}  // namespace store
