// The configuration file reader of one format (DIALSTOW_FUZZ_TYPE): any
// bytes must give values or a failure, and every value must convert.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace settings = platform::settings;
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto values = settings::ParseContent(DIALSTOW_FUZZ_TYPE, content);
  if (!values) return 0;
  for (const auto& [key, value] : *values) {
    (void)settings::FileValueToText(value);
    (void)settings::FileValueToInt(value);
  }
  return 0;
}
