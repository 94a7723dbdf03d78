// The reader of the crawler's metadump: each line of the input as a dump
// line, and the key decoding on its own. The reader that reuses one entry
// for every line must give what a fresh one gives, whatever came before.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/text/decode.h"
#include "store/memcache_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace memcache = store::memcache;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  (void)platform::text::UrlDecode(rest);
  memcache::MetadumpEntry reused;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line =
        memcache::WithoutLineEnd(rest.substr(0, end == std::string_view::npos ? end : end + 1));
    const auto fresh = memcache::ParseMetadumpLine(line);
    const bool parsed = memcache::ParseMetadumpLine(line, reused);
    if (parsed != fresh.has_value()) std::abort();
    if (parsed && (reused.key != fresh->key || reused.cls != fresh->cls ||
                   reused.exp != fresh->exp || reused.size != fresh->size ||
                   reused.cas != fresh->cas || reused.DumpLine() != fresh->DumpLine())) {
      std::abort();
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return 0;
}
