// Failures travel as values: an operation returns Result<T> (or Status when it
// has nothing else to give back) and the Error inside carries the text that
// the caller logs, and a kind that the caller branches on. The text is for
// people; code never compares it. A failure is made with Fail, from a text
// or from an Error met further down.
//
// Result and Status are std::expected where the standard library has it, and
// the project's small stand-in (expected.h) where it does not.
#pragma once

#include <string>
#include <utility>
#include <version>

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L
#include <expected>
#else
#include "platform/expected.h"
#endif

namespace platform {

enum class ErrorKind {
  Other,  // anything not told apart below
  // Connection-level: the connection is gone or cannot be trusted; whatever
  // was in flight on it has no answer. Another attempt may well succeed.
  Timeout,   // a deadline passed (connect, read or write)
  Network,   // refused, reset, unreachable, no server to talk to
  Closed,    // the peer closed the connection between or inside replies
  Protocol,  // a reply that cannot be read: the exchange is out of step
  // Record-level: the server (or the client, before sending) refused this
  // one request; the connection is fine and the next request goes on.
  RefusedInput,  // refused before sending (an illegal key)
  ServerError,   // the server's own refusal: memcached's SERVER_ERROR <text> (e.g. an
                 // object too large for the cache), a MySQL server error
                 // (e.g. an unknown procedure)
  ClientError,   // CLIENT_ERROR <text>
  NotStored,     // NOT_STORED
  // The server refused the request because the user lacks a right to it (a
  // MySQL grant missing); the session is fine, and asking again without a
  // new grant is refused again.
  PermissionDenied,
  // The server gave up waiting for a lock another session holds (a lock
  // wait timeout, or a lock asked for without waiting); the session is fine.
  LockBusy,
  // Answers that are not failures of the exchange.
  Miss,  // no item under the key
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
};

// A request refused for itself: sending it again would be refused again.
inline bool RefusedForItself(ErrorKind kind) {
  return kind == ErrorKind::RefusedInput || kind == ErrorKind::ServerError ||
         kind == ErrorKind::ClientError || kind == ErrorKind::NotStored;
}

// The connection failed under the request: its fate is unknown or it was
// never delivered, and a later attempt on a new connection may succeed.
inline bool ConnectionFailure(ErrorKind kind) {
  return kind == ErrorKind::Timeout || kind == ErrorKind::Network || kind == ErrorKind::Closed ||
         kind == ErrorKind::Protocol;
}

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L
template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;
using Failure = std::unexpected<Error>;
template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;
#else
template <class T>
using Result = fallback::Expected<T, Error>;
using Status = fallback::Expected<void, Error>;
using Failure = fallback::Unexpected<Error>;
template <class T, class E>
using Expected = fallback::Expected<T, E>;
template <class E>
using Unexpected = fallback::Unexpected<E>;
#endif

inline Failure Fail(std::string text, ErrorKind kind = ErrorKind::Other) {
  return Failure(Error{std::move(text), kind});
}
inline Failure Fail(Error error) { return Failure(std::move(error)); }

}  // namespace platform
