// Failures travel as values: an operation returns Result<T> (or Status when it
// has nothing else to give back) and the Error inside carries the text that
// the caller logs. No exception crosses a module boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace platform {

struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error{std::move(text)});
}

}  // namespace platform
