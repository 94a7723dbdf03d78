// The reader of the crawler's metadump: each line of the input as a dump
// line, and the key decoding on its own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/text/decode.h"
#include "store/memcache_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace memcache = store::memcache;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  (void)platform::text::UrlDecode(rest);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line =
        memcache::WithoutLineEnd(rest.substr(0, end == std::string_view::npos ? end : end + 1));
    (void)memcache::ParseMetadumpLine(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return 0;
}
