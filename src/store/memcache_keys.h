// Readers of the replies through which a memcached server tells what keys it
// holds: "stats slabs" and "stats items" (the slab classes and how many
// items each holds), "stats cachedump <class> <limit>" (ITEM lines) and
// "lru_crawler metadump" (one line of key=value fields per item, the key
// URL-encoded). Line by line, so that a caller can read from any source
// (a pipe from `nc`, or a connection of the client's own) with flat memory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store::memcache {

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

 private:
  SlabReply reply_;
  std::optional<std::string> last_;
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

}  // namespace store::memcache
