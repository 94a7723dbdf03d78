// The reader of the slab and item statistics that the key listing asks for
// before its dumps, and of the cachedump's ITEM lines: the input is a whole
// reply, cut into lines as the listing cuts what nc gives it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/memcache_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace memcache = store::memcache;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  memcache::SlabReplyReader slabs;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line =
        memcache::WithoutLineEnd(rest.substr(0, end == std::string_view::npos ? end : end + 1));
    slabs.Add(line);
    (void)memcache::CachedumpKey(line);
    (void)memcache::EndsReply(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  (void)slabs.Take();
  return 0;
}
