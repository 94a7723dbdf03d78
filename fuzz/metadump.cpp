// The reader of the crawler's metadump: each line of the input as a dump
// line, and the key decoding on its own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/lister.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace detail = dialstow::service::lister_detail;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  (void)detail::UrlDecode(rest);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    (void)detail::ParseMetadumpLine(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return 0;
}
