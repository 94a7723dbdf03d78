// A pool of MariaDB Connector/C connections shared by many threads. Plain
// text statements only; rows stream one at a time as the server's text,
// NULL told apart from empty.
//
// Connections: TCP to host:port (also for "localhost"), with TLS as the
// parameters ask (none, required, or required with the server's certificate
// and name checked against a CA file); login only by mysql_native_password,
// caching_sha2_password, sha256_password or ed25519. The password never
// crosses the network in clear: the SHA-2 methods send it in full only inside
// TLS, and without TLS encrypt it with the server's RSA key, fetched from the
// server; the other two send only a proof of it. The login names the
// collation utf8mb4_general_ci and announces multiple results, not multiple
// statements. Each new connection then runs "SET NAMES utf8mb4", so a
// connection works in the whole of UTF-8 and characters beyond the Basic
// Multilingual Plane (emoji) come back as the server's bytes. A connection
// that fails that statement is dropped.
//
// No limit on open connections, two idle ones kept unless the owner asks
// for more (KeepIdle), no lifetime limit. An idle connection that the
// server has closed is found before a statement is sent on it; the
// statement then runs again, at most twice more, the last time on a new
// connection. A connection that saw a network error or could not be
// drained is closed, never pooled again.
//
// Every wait for the server is bounded: 10 s to connect and log in, 30 s
// for each read or write of the socket. The bounds apply to each wait, not
// to a whole statement, so rows that keep streaming are never cut off,
// while a server that stops answering (stopped, black-holed, unreachable)
// fails the statement within 30 s; the client library does not retry a
// read that ran out of time. Such a failure reads "Error 2013: Lost
// connection to server during query (no answer from the server for 30 s)",
// and while connecting the library's own text followed by "(no answer from
// the server for 10 s)".
//
// Errors: the server's as "Error %d (%s): %s" (number, SQLSTATE, message);
// the client library's own (no server answer, e.g. "Can't connect",
// "Lost connection") as "Error %d: %s". The password never appears in one:
// where the server's message echoes it, it reads "***" instead.
//
// Threads: any thread may use the pool; the client library's per-thread
// set-up and tear-down happen on a thread's first use and at its exit.
// InitClientLibrary should run once in main before threads start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace store {

// Sets up the database client library for the whole process. The library's
// set-up is not thread-safe, so main calls this once before any thread can
// open a connection. False when the library could not be set up.
[[nodiscard]] bool InitClientLibrary();

// How the connection to the server is protected.
enum class TlsMode {
  kOff,       // plain TCP; a server that insists on TLS refuses the login
  kRequired,  // TLS or no connection; the server's certificate is not checked
  kVerify,    // TLS, and the server's certificate must chain to the CA file
              // and name the host the pool connects to
};

// "off", "required" or "verify"; anything else fails with a text that names
// the value.
[[nodiscard]] platform::Result<TlsMode> ParseTlsMode(std::string_view text);

struct MysqlParams {
  std::string host;  // TCP host or address; "localhost" too goes over TCP
  std::int64_t port = 3306;
  std::string user;
  std::string password;  // may be empty
  std::string database;  // default schema
  TlsMode tls = TlsMode::kOff;
  std::string ca_file{};  // PEM file of the CA that signs the server's certificate (kVerify)
};

class MysqlPool;

// The result of one statement: the first result set that has columns (or
// none at all when the statement produced no such set). Holds its pooled
// connection until Close(); the destructor closes.
class MysqlRows {
 public:
  ~MysqlRows();
  MysqlRows(const MysqlRows&) = delete;
  MysqlRows& operator=(const MysqlRows&) = delete;

  // Column labels in result order (the alias when the statement gives one,
  // never qualified by a table); empty for a statement without a result set.
  // Fails once the rows are closed.
  [[nodiscard]] platform::Result<std::vector<std::string>> Columns() const;

  // Advances to the next row. False at the end of the rows or when the
  // stream broke off; Err() tells which.
  bool Next();
  // Copies the current row's values into holders, one per column: `values`
  // must hold exactly as many elements as there are columns. Each value is
  // the server's bytes; NULL leaves the holder empty (std::nullopt). Fails
  // without a current row or with a wrong number of holders.
  [[nodiscard]] platform::Status Scan(std::vector<std::optional<std::string>>& values);
  // Whether the next Next() may have to wait for the server: nothing has
  // arrived on the connection yet beyond what the client library may hold.
  // A caller with work of its own pending (requests queued for another
  // server) hands it off first instead of letting it wait with the rows.
  // May say true when a row is in fact at hand; never false when none is.
  bool NextMayWait() const;
  // The error that ended the row stream, if any.
  std::optional<platform::Error> Err() const;

  // Reads and discards what is left (rows, further result sets, a call's
  // final status) so the connection goes back to the pool clean; a
  // connection that could not be drained is closed instead. An error met
  // while discarding is dropped with the rest. Safe to call more than once.
  void Close();

 private:
  friend class MysqlPool;
  struct Impl;
  explicit MysqlRows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class MysqlPool : public std::enable_shared_from_this<MysqlPool> {
 public:
  // Examines the parameters only; no server is contacted. Rejects, with a
  // text that names the parameter (never the password's content):
  //  - an empty host, a host longer than 255 bytes, or one with a byte that
  //    can be in neither a host name nor an address: only letters, digits,
  //    '-', '.', '_' are taken, or a literal IPv6 address (":" allowed
  //    only there, so "host:port" is refused: the port is not part of host);
  //  - a port of 0 or less, or above 65535;
  //  - kVerify without a CA file, or with one that cannot be read (checked
  //    here, so that the fault shows at start and not at every connection);
  //  - a user, password or database holding a NUL byte (the client library
  //    cannot carry it).
  // An empty user, password or database is passed on as it is.
  [[nodiscard]] static platform::Result<std::shared_ptr<MysqlPool>> Open(MysqlParams params);
  ~MysqlPool();

  // Runs a plain text statement. Server errors read
  // "Error %d (%s): %s" or "Error %d: %s".
  [[nodiscard]] platform::Result<std::unique_ptr<MysqlRows>> Query(std::string_view statement);

  // Closes the idle connections; later queries fail. Connections still held
  // by open rows are closed when those rows close.
  void Close();

  // Keeps up to n idle connections for reuse instead of two: a caller that
  // runs n statements at once every few seconds then logs in only once.
  void KeepIdle(std::size_t n);
  // Idle connections kept for reuse (at most two, or what KeepIdle set).
  std::size_t IdleCount() const;
  // Which database this pool reaches: host, port and schema, never the
  // user or the password. Two pools with the same text reach the same
  // schema as far as the settings can tell.
  std::string Origin() const;
  // Connections this pool holds open: the idle ones and those in use by rows.
  std::size_t OpenCount() const;
  // Connections this pool has logged in since it was opened.
  std::uint64_t Logins() const;

 private:
  struct Impl;
  explicit MysqlPool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class MysqlRows;
};

}  // namespace store
