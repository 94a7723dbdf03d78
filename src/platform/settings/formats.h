// The parsers behind ParseContent, one per file format, and the helpers
// they share. Each takes the whole content and returns the top-level keys
// (lower-cased) with their single values; none recurses on the input's
// nesting, so hostile content cannot exhaust the stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/settings/settings.h"
#include "platform/text/ascii.h"

namespace platform::settings::detail {

Result<FileValues> ParseYaml(std::string_view content);
Result<FileValues> ParseJson(std::string_view content);
Result<FileValues> ParseToml(std::string_view content);
Result<FileValues> ParseHcl(std::string_view content);
Result<FileValues> ParseProperties(std::string_view content);
Result<FileValues> ParseDotenv(std::string_view content);
Result<FileValues> ParseIni(std::string_view content);

using text::Lower;
// Digits of the given base with nothing else, no sign or prefix; nullopt
// when empty, not digits, or beyond the signed 64-bit range.
std::optional<std::int64_t> ParseDigits(std::string_view digits, int base, bool negative);
// A decimal floating-point number as strtod reads it in the C locale, but
// all of the text must be used.
std::optional<double> ParseDouble(std::string_view text);

}  // namespace platform::settings::detail
