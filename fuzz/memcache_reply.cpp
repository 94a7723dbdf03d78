// The memcached reply reader: each line of the input as a reply header
// ("VALUE <key> <flags> <bytes>[ <cas>]"), and the quoting that puts an
// unexpected reply into an error text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/memcache_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace detail = store::memcache_detail;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  (void)detail::Quote(rest);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (auto header = detail::ParseValueLine(line)) (void)store::LegalKey(header->key);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return 0;
}
