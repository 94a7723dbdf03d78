// A pool of MariaDB Connector/C connections shared by many threads. Plain
// text statements only; rows stream one at a time as the server's text,
// NULL told apart from empty. The parts it is made of: mysql_params.h (what
// it connects with, and their checks), mysql_connect.h (one connection, its
// login and TLS), mysql_errors.h (failure texts and kinds, the bounds on
// waits), mysql_lease.h (idle connections and leases), mysql_rows.h (the
// rows of one statement).
//
// Connections: TCP to host:port (also for "localhost"), with TLS as the
// parameters ask (none, required, or required with the server's certificate
// and name checked against a CA file; where TLS is asked for, a connection
// the server did not encrypt is closed before any statement); login only by mysql_native_password,
// caching_sha2_password, sha256_password or ed25519. The password never
// crosses the network in clear: the SHA-2 methods send it in full only inside
// TLS, and without TLS encrypt it with the server's RSA key, fetched from the
// server; the other two send only a proof of it. The login announces
// multiple results, not multiple statements. Each new connection then runs
// "SET NAMES utf8mb4 COLLATE utf8mb4_general_ci" and "SET NAMES utf8mb4", so
// a connection works in the whole of UTF-8 and characters beyond the Basic
// Multilingual Plane (emoji) come back as the server's bytes. A connection
// that fails either statement is dropped.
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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "store/mysql_params.h"
#include "store/mysql_rows.h"

namespace store {

// Sets up the database client library for the whole process. The library's
// set-up is not thread-safe, so main calls this once before any thread can
// open a connection. False when the library could not be set up.
[[nodiscard]] bool InitClientLibrary();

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

  // One row of a short answer: each value the server's text, NULL empty.
  using TextRow = std::vector<std::optional<std::string>>;
  // Runs statements one after another on one connection, so that what one
  // sets up (a transaction, its snapshot) holds for the next, and returns
  // each statement's rows, read whole: for short answers only. The
  // connection goes back to the pool only when every statement succeeded;
  // after a failure it may hold an open transaction, so it is closed. The
  // same bounds apply to each wait as for Query. The first statement takes
  // its connection as Query does: a dead idle connection is found before it
  // and replaced, and it runs again when a pooled one is gone as it goes out.
  [[nodiscard]] platform::Result<std::vector<std::vector<TextRow>>> QueryInOneSession(
      std::span<const std::string_view> statements);

  // Closes the idle connections; later queries fail. Connections still held
  // by open rows are closed when those rows close.
  void Close();

  // Keeps up to n idle connections for reuse instead of two: a caller that
  // runs n statements at once every few seconds then logs in only once.
  void KeepIdle(std::size_t n);
  // Closes the idle connections and goes on: the next statement logs in
  // again. For an owner that stops running statements for a while (a
  // standby watcher), so that it holds no session it does not use.
  void CloseIdle();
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
  friend class MysqlLock;
};

}  // namespace store
