// The requests and replies through which a memcached server tells what keys
// it holds: "stats slabs" and "stats items" (the slab classes and how many
// items each holds), "stats cachedump <class> <limit>" (ITEM lines) and
// "lru_crawler metadump" (one line of key=value fields per item, the key
// URL-encoded). Line by line, so that a caller can read from any source
// (a pipe from `nc`, or a connection of the client's own) with flat memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace store::memcache {

// The request for the slab classes and the items each one holds: two
// replies, each ending in END.
std::string SlabsRequest();
// The request for the keys of one slab class (the server caps the reply).
std::string CachedumpRequest(std::string_view cls);
// The crawler's walk of the hash table, which holds still while the LRUs
// move: every item the server holds.
std::string MetadumpRequest();

// The line without its end: the "\n" and one "\r" before it taken off.
std::string_view WithoutLineEnd(std::string_view line);

// What "stats slabs" followed by "stats items" tells.
struct SlabReply {
  // Slab class numbers as captured, in the order met; only a repeat of the
  // number taken last is folded (1,1,5,5 gives 1,5; 1,1,2,1 gives 1,2,1).
  std::vector<std::string> classes;
  // Items the server holds per class ("STAT items:<class>:number <n>").
  std::map<std::string, std::uint64_t> items;
};

// Builds a SlabReply from the reply's lines, fed in order, each without its
// end (see WithoutLineEnd).
class SlabReplyReader {
 public:
  void Add(std::string_view line);
  const SlabReply& reply() const { return reply_; }
  SlabReply Take() { return std::move(reply_); }
  // Whether both replies of SlabsRequest came to their end. A server that
  // accepted the connection and closed it without a word sent neither,
  // which is not an empty cache.
  bool Complete() const { return ends_ >= 2; }

 private:
  SlabReply reply_;
  std::optional<std::string> last_;
  int ends_ = 0;
};

// The key of a "stats cachedump" line ("ITEM <key> [<size> b; <exp> s]"):
// the first run of non-blank bytes after "ITEM" and a blank, anywhere in
// the line; nullopt for a line without one.
std::optional<std::string> CachedumpKey(std::string_view line);

// Whether a line ends one reply of a dump: END, or an ERROR, CLIENT_ERROR or
// SERVER_ERROR line.
bool EndsReply(std::string_view line);

// One item line of "lru_crawler metadump", with the key decoded and the
// line rewritten in the shape of a "stats cachedump" line, so that a filter
// selects the same keys from either.
struct MetadumpEntry {
  std::string key;
  std::string cls;        // the slab class, as the server wrote it
  std::int64_t exp = 0;   // 0: never expires (the dump's way of writing it)
  std::int64_t size = 0;  // the item's whole size, as the server counts it
  std::uint64_t cas = 0;  // the item's CAS value; 0 when the line has none

  // "ITEM <key> [<size> b; <exp> s]": the line the older dump gives, for
  // listings that filter on it.
  std::string DumpLine() const;
};

// nullopt for a line that is not an item line ("END", "BUSY ..."). The
// line comes without its end.
std::optional<MetadumpEntry> ParseMetadumpLine(std::string_view line);
// The same into entry, whose strings are reused: false, and entry left
// unspecified, for a line that is not an item line.
bool ParseMetadumpLine(std::string_view line, MetadumpEntry& entry);

// The lines of one reply, each without its end and good until the next
// call; nullopt once the peer has closed. A source bounds each wait for a
// line and names its own failures (a deadline, a line over its limit).
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual platform::Result<std::optional<std::string_view>> NextLine() = 0;
};

// Sends a request on a fresh exchange and gives the source of its reply. The
// source stays the opener's: it lives until the next call.
using OpenExchange = std::function<platform::Result<LineSource*>(std::string_view request)>;

// How often, and how far apart, a dump refused with BUSY is asked again:
// the crawler serves one request at a time, and another client's dump (a
// `list`, or a load's removal of stale records) takes a moment.
struct BusyRetry {
  int retries = 100;
  std::chrono::milliseconds pause{50};
};

// Every item the server holds, one call of fn per item as its line arrives
// (MetadumpRequest), so memory stays flat whatever the number of keys. A
// BUSY answer is asked again on a fresh exchange as retry says. Failures:
// a refusal (crawler disabled, no permission, BUSY past the retries) with
// its line as the text, "lru_crawler metadump: <line>" (ClientError or
// ServerError); the source's own failure; a reply that ends before its END
// (Closed); an unreadable line (Protocol). fn has then seen the keys read
// so far.
platform::Status ForEachMetadumpEntry(const OpenExchange& open,
                                      const std::function<void(const MetadumpEntry&)>& fn,
                                      BusyRetry retry = {});

}  // namespace store::memcache
