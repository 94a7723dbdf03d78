// The texts and kinds of the database client's failures, and the bounds on
// every wait that the texts of a wait that ran out name. Inside the store
// only: it speaks the client library's own types.
//
// Texts: the server's errors as "Error %d (%s): %s" (number, SQLSTATE,
// message); the client library's own (no server answer) as "Error %d: %s".
// Where the server's words echo the password, it reads "***" instead.
#pragma once

#include <mysql.h>

#include <chrono>
#include <string_view>

#include "platform/error.h"

namespace store::mysql {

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

// The session's last error, the password masked.
platform::Error ErrorOf(MYSQL* m, std::string_view password);

// The session's last error after a wait for the server that started at
// waiting_since and was bounded by bound_seconds: a lost connection after
// the whole bound says that the server gave no answer in that time.
platform::Error WaitErrorOf(MYSQL* m, std::string_view password,
                            std::chrono::steady_clock::time_point waiting_since,
                            unsigned bound_seconds = kReadTimeout);

// A connection goes back to the pool only when the server's answer was read
// to its end and no error left the session in doubt.
bool Reusable(MYSQL* m);

}  // namespace store::mysql
