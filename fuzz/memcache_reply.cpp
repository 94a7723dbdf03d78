// The memcached reply reader: each line of the input as a reply to a get
// ("VALUE <key> <flags> <bytes>[ <cas>]"), to a set and a delete, and to a
// stats request; and the quoting that puts an unexpected reply into an
// error text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/memcache_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace memcache = store::memcache;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  (void)memcache::Quote(rest);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? end : end + 1);
    if (auto header = memcache::ParseValueLine(line)) (void)store::LegalKey(header->key);
    (void)memcache::StoreReply(line, "set");
    (void)memcache::StoreReply(line, "delete");
    (void)memcache::ParseStatLine(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return 0;
}
