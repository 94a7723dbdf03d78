// Failures travel as values: an operation returns Result<T> (or Status when it
// has nothing else to give back) and the Error inside carries the text that
// the caller logs. No exception crosses a module boundary. A failure is made
// with Fail, from a text or from an Error met further down.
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

struct Error {
  std::string text;
};

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L
template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;
using Failure = std::unexpected<Error>;
#else
template <class T>
using Result = fallback::Expected<T, Error>;
using Status = fallback::Expected<void, Error>;
using Failure = fallback::Unexpected<Error>;
#endif

inline Failure Fail(std::string text) { return Failure(Error{std::move(text)}); }
inline Failure Fail(Error error) { return Failure(std::move(error)); }

}  // namespace platform
