// The reader of the `memcached` setting, which every command runs on what
// the operator wrote: whatever the text, it gives an address or a failure,
// and what it gives is made of the text's own pieces.
#include "store/memcache_address.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto address = store::ParseHostPort(text);
  if (!address) return 0;
  if (address->kind == store::CacheAddress::Kind::kSocket) {
    if (address->path != text) std::abort();
    return 0;
  }
  // The host and the port are pieces of the text, and a named port is never empty.
  if (text.find(address->host) == std::string_view::npos) std::abort();
  if (address->port &&
      (address->port->empty() || text.find(*address->port) == std::string_view::npos)) {
    std::abort();
  }
  return 0;
}
