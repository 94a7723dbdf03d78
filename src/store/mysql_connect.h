// One connection to the database server, opened as the parameters ask: TCP
// only, the login methods that never send the password in clear, TLS as the
// mode says, bounded waits, the connection's character set. Inside the
// store only: it speaks the client library's own types.
#pragma once

#include <mysql.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/error.h"
#include "store/mysql_params.h"

namespace store::mysql {

struct ConnectionCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct ResultFreer {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using ConnPtr = std::unique_ptr<MYSQL, ConnectionCloser>;
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFreer>;

// The client library keeps per-thread state; sets it up on a thread's first
// use and releases it when the thread ends. Call before any use of the
// library on the calling thread.
void EnsureThread();

// Opens and logs in one connection, then sets its character set.
[[nodiscard]] platform::Result<ConnPtr> Connect(const MysqlParams& params);

// A look at an idle connection's socket without blocking: nothing to read
// means alive; an end of stream, unexpected bytes (such as the server's
// farewell) or an error mean it cannot carry a statement.
bool Alive(MYSQL* m);

// Runs statement on the connection, its answer (if any) left to read, and
// gives the moment it went out, from which the waits for the answer are
// told. A failure reads as WaitErrorOf tells.
[[nodiscard]] platform::Result<std::chrono::steady_clock::time_point> Run(
    MYSQL* m, std::string_view statement, std::string_view password);

}  // namespace store::mysql
