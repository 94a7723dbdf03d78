// Readers for the values of integer and switch flags. They accept what
// users of such command lines expect (0x1e, 0o17, 010, 0b101, -5, 1_000;
// true, T, 0 ...) and describe a fault the way the parser reports it:
// `strconv.ParseInt: parsing "abc": invalid syntax`.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace platform::text {

// A signed 64-bit integer whose base follows its prefix: "0x" 16, "0o" or a
// leading "0" 8, "0b" 2, otherwise 10 (prefix letters in either case). An
// optional sign; underscores only between digits or after the prefix.
Result<std::int64_t> ParseInt(std::string_view text);

// 1 t T TRUE true True, 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view text);

}  // namespace platform::text
