#include "store/memcache_keys.h"

#include <re2/re2.h>

#include <thread>
#include <utility>

#include "platform/text/decode.h"
#include "platform/text/number.h"
#include "platform/text/quote.h"

namespace store::memcache {

namespace {

// Room that memcached 1.6 takes around a value on a 64-bit host: the item
// header (48), the key's terminating NUL (1), the value's "\r\n" (2) and the
// CAS field (8). The items this system stores carry flags 0, which take no
// room. The metadump reports the whole, the cachedump the value alone.
constexpr std::int64_t kItemOverhead = 59;

}  // namespace

std::string SlabsRequest() { return "stats slabs\r\nstats items\r\n"; }

std::string CachedumpRequest(std::string_view cls) {
  return "stats cachedump " + std::string(cls) + " 0\r\n";
}

std::string MetadumpRequest() { return "lru_crawler metadump hash\r\n"; }

std::string_view WithoutLineEnd(std::string_view line) {
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return line;
}

void SlabReplyReader::Add(std::string_view line) {
  static const RE2 slab_line(R"(STAT\s(\d+):)");
  static const RE2 items_line(R"(^STAT items:(\d+):number (\d+)$)");
  std::string number;
  std::string count;
  if (EndsReply(line)) ++ends_;
  if (RE2::PartialMatch(line, slab_line, &number)) {
    if (last_ != number) {
      reply_.classes.push_back(number);
      last_ = number;
    }
  } else if (RE2::FullMatch(line, items_line, &number, &count)) {
    if (auto n = platform::text::ParseDecimal<std::uint64_t>(count)) reply_.items[number] = *n;
  }
}

std::optional<std::string> CachedumpKey(std::string_view line) {
  // Keys are bytes: Latin-1 lets \S take any byte, so a key that is not
  // valid UTF-8 is found too.
  static const RE2 item_line = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return RE2(R"(ITEM\s(\S+)\s)", options);
  }();
  std::string key;
  if (!RE2::PartialMatch(line, item_line, &key)) return std::nullopt;
  return key;
}

bool EndsReply(std::string_view line) {
  return line == "END" || line.starts_with("ERROR") || line.starts_with("CLIENT_ERROR") ||
         line.starts_with("SERVER_ERROR");
}

std::optional<MetadumpEntry> ParseMetadumpLine(std::string_view line) {
  MetadumpEntry entry;
  if (!ParseMetadumpLine(line, entry)) return std::nullopt;
  return entry;
}

bool ParseMetadumpLine(std::string_view line, MetadumpEntry& entry) {
  // Fields this reader needs, each taken at its first appearance; the
  // others are skipped. One line per item of the server: no allocation
  // before the item is known to be whole.
  std::optional<std::string_view> key, exp, cls, size, cas;
  while (!line.empty()) {
    auto blank = line.find(' ');
    std::string_view word = line.substr(0, blank);
    line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    auto eq = word.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view name = word.substr(0, eq);
    std::string_view value = word.substr(eq + 1);
    std::optional<std::string_view>* slot = name == "key"    ? &key
                                            : name == "exp"  ? &exp
                                            : name == "cls"  ? &cls
                                            : name == "size" ? &size
                                            : name == "cas"  ? &cas
                                                             : nullptr;
    if (slot != nullptr && !*slot) *slot = value;
  }
  if (!key || !exp || !cls || !size || key->empty()) return false;
  const auto expires_read = platform::text::ParseDecimal<std::int64_t>(*exp);
  const auto total = platform::text::ParseDecimal<std::int64_t>(*size);
  if (!expires_read || !total) return false;
  std::int64_t expires = *expires_read;

  // A value that does not read stays 0: unknown, never a reason to delete.
  entry.cas = cas ? platform::text::ParseDecimal<std::uint64_t>(*cas).value_or(0) : 0;
  // The server writes keys with %XX escapes.
  platform::text::UrlDecodeTo(*key, entry.key);
  entry.cls.assign(*cls);
  entry.size = *total;
  // The dump writes 0 for an item that never expires, the metadump -1.
  if (expires < 0) expires = 0;
  entry.exp = expires;
  return true;
}

std::string MetadumpEntry::DumpLine() const {
  std::int64_t bytes = size - kItemOverhead - static_cast<std::int64_t>(key.size());
  if (bytes < 0) bytes = 0;
  return "ITEM " + key + " [" + std::to_string(bytes) + " b; " + std::to_string(exp) + " s]";
}

platform::Status ForEachMetadumpEntry(const OpenExchange& open,
                                      const std::function<void(const MetadumpEntry&)>& fn,
                                      BusyRetry retry) {
  const std::string request = MetadumpRequest();
  for (int attempt = 0;; ++attempt) {
    auto source = open(request);
    if (!source) return platform::Fail(source.error());
    // One entry for every line: a dump of a million keys reuses its strings.
    MetadumpEntry entry;
    bool busy = false;
    for (bool first = true; !busy; first = false) {
      auto line = (*source)->NextLine();
      if (!line) return platform::Fail(line.error());
      if (!*line) {
        return platform::Fail("lru_crawler metadump: the reply ended before its END",
                              platform::ErrorKind::Closed);
      }
      const std::string_view text = **line;
      if (text == "END") return {};
      if (ParseMetadumpLine(text, entry)) {
        fn(entry);
        continue;
      }
      // A refusal is the whole reply: the exchange is still in step.
      const auto refused = [&](platform::ErrorKind kind) {
        return platform::Fail("lru_crawler metadump: " + std::string(text), kind);
      };
      if (first && text.starts_with("BUSY")) {
        if (attempt >= retry.retries) return refused(platform::ErrorKind::ServerError);
        busy = true;
      } else if (first && text.starts_with("CLIENT_ERROR")) {
        return refused(platform::ErrorKind::ClientError);
      } else if (first && (text.starts_with("ERROR") || text.starts_with("SERVER_ERROR"))) {
        return refused(platform::ErrorKind::ServerError);
      } else {
        return platform::Fail(
            "lru_crawler metadump: unexpected line: " + platform::text::Quote(text),
            platform::ErrorKind::Protocol);
      }
    }
    std::this_thread::sleep_for(retry.pause);
  }
}

}  // namespace store::memcache
