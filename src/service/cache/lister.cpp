#include "service/cache/lister.h"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/log/log.h"
#include "platform/process/child.h"
#include "platform/scope_exit.h"
#include "tracking/tracking.h"

namespace dialstow::service {

namespace {

using platform::process::Child;
using platform::process::LineReader;

constexpr std::size_t kMaxLine = 65536;

// How long an exchange may wait for the next byte of the server's reply
// (nc connecting included) before the server counts as unreachable. A
// healthy server answers at once and its dumps stream without pause, so
// only a stopped, black-holed or unreachable one comes near; a listing
// that keeps receiving data is never cut short, however long it takes.
constexpr std::chrono::milliseconds kIdleLimit{5000};

platform::Failure Failed(std::string text) {
  platform::log::Error().Msg(text);
  return platform::Fail(std::move(text));
}

// A failure of the cache client. The words of a connection failure ("dial
// tcp ...", "read unix ...") do not say which server they are about: its
// line names it.
platform::Failure CacheFailed(const platform::Error& error) {
  auto line = platform::log::Error();
  if (platform::ConnectionFailure(error.kind)) line.Str("server", "memcached");
  line.Msg(error.text);
  return platform::Fail(error.text);
}

// Starts `nc` towards host and port and sends it commands, closing its input
// afterwards, so that it shuts the connection down once the server has
// answered them all. "--" keeps a host or port that begins with "-" from
// being taken as an option.
platform::Result<Child> Exchange(const std::string& host, const std::string& port,
                                 std::string_view commands) {
  auto child = Child::Start("nc", {"-N", "--", host, port});
  if (!child) return platform::Fail(child.error());
  if (!child->StartFailure().empty()) return platform::Fail(child->StartFailure());
  (void)child->Write(commands);
  child->CloseInput();
  return child;
}

std::string Unreachable(const std::string& host, const std::string& port) {
  // An IPv6 address is shown in brackets, the way the setting names it.
  const bool bracket = host.find(':') != std::string::npos;
  return "cannot reach the cache server at " + (bracket ? "[" + host + "]" : host) + ":" + port;
}

// Where the nc of PATH lives; the name itself when PATH has none.
std::string InPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// An exchange that ended without its reply. The listing needs OpenBSD
// netcat's -N (shut the connection down once the input ends); another nc
// first in PATH refuses it at once, and a healthy server would look dead.
// So when the nc of PATH is not OpenBSD's (Debian's /bin/nc.openbsd, or a
// link to it), the line names it.
platform::Failure UnreachableFailed(const std::string& host, const std::string& port) {
  std::string text = Unreachable(host, port);
  const std::string nc = InPath("nc");
  std::error_code error;
  const auto real = std::filesystem::canonical(nc, error);
  if (!error && real.filename() == "nc.openbsd") return Failed(std::move(text));
  platform::log::Error()
      .Str("nc", nc + ", not OpenBSD netcat (the listing needs its -N)")
      .Msg(text);
  return platform::Fail(std::move(text));
}

// A reply that stopped coming means a server that stopped answering; nc
// would wait for it for ever, so it is ended here.
platform::Status ReadFailed(Child& child, const LineReader& reader, const std::string& host,
                            const std::string& port, const platform::Error& error) {
  child.Kill();
  if (reader.TimedOut()) return UnreachableFailed(host, port);
  return Failed(error.text);
}

// Keys selected from the listing, kept per entry of the slab class list so
// that keys found by the metadump join their class's place in the output.
struct Listing {
  std::vector<std::vector<std::string>> keys;  // per slab class list entry
  std::vector<std::uint64_t> dumped;           // item lines per entry
  std::set<std::string> seen;                  // every key met in the dumps

  explicit Listing(std::size_t classes) : keys(classes), dumped(classes, 0) {}

  void WriteTo(std::ostream& out) const {
    for (const auto& group : keys) {
      for (const auto& key : group) {
        out.write(key.data(), static_cast<std::streamsize>(key.size()));
        out.put('\n');
      }
    }
    out.flush();
  }
};

// One exchange through `nc`, read as the lines of the server's reply.
class NcLines final : public store::memcache::LineSource {
 public:
  explicit NcLines(Child child)
      : child_(std::move(child)), reader_(child_.OutputFd(), kMaxLine, kIdleLimit) {}

  platform::Result<std::optional<std::string_view>> NextLine() override {
    auto line = reader_.Next();
    if (!line) return platform::Fail(line.error());
    if (!*line) return std::optional<std::string_view>();
    line_ = std::move(**line);
    return std::optional<std::string_view>(line_);
  }

  Child& child() { return child_; }
  const LineReader& reader() const { return reader_; }

 private:
  Child child_;
  LineReader reader_;
  std::string line_;
};

// The crawler's metadump lists every item, also those the cachedump leaves
// out (cut at 2 MB, or still in the hot and warm LRUs). It walks the hash
// table rather than the LRUs of the short classes: an item that the LRU
// maintainer moves from one LRU to another during a crawl of the LRUs can be
// passed over, while the hash table holds still. Only the short classes'
// items are taken.
platform::Status AddFromMetadump(const std::string& host, const std::string& port,
                                 const std::vector<std::string>& shortClasses, const RE2& filter,
                                 const std::vector<std::string>& classes, Listing& listing) {
  std::optional<NcLines> current;
  auto open = [&](std::string_view request) -> platform::Result<store::memcache::LineSource*> {
    current.reset();
    auto child = Exchange(host, port, request);
    if (!child) return platform::Fail(child.error());
    current.emplace(std::move(*child));
    return &*current;
  };
  auto listed =
      store::memcache::ForEachMetadumpEntry(open, [&](const store::memcache::MetadumpEntry& entry) {
        if (std::find(shortClasses.begin(), shortClasses.end(), entry.cls) == shortClasses.end()) {
          return;
        }
        if (!listing.seen.insert(entry.key).second) return;
        if (!RE2::PartialMatch(entry.DumpLine(), filter)) return;
        for (std::size_t i = 0; i < classes.size(); ++i) {
          if (classes[i] == entry.cls) {
            listing.keys[i].push_back(entry.key);
            break;
          }
        }
      });
  if (!listed) {
    // nc could not be started.
    if (!current) return Failed(listed.error().text);
    const platform::ErrorKind kind = listed.error().kind;
    if (kind == platform::ErrorKind::ClientError || kind == platform::ErrorKind::ServerError) {
      return Failed(listed.error().text);
    }
    // A server that closed the connection before the dump's end, or went
    // silent, is gone; what the pipe itself failed at is told as it is.
    if (kind == platform::ErrorKind::Closed) {
      current->child().Kill();
      return UnreachableFailed(host, port);
    }
    return ReadFailed(current->child(), current->reader(), host, port, listed.error());
  }
  if (current->child().Wait() != 0) return UnreachableFailed(host, port);
  return {};
}

// First exchange: the slab classes, and how many items each one holds.
platform::Result<lister_detail::SlabReply> ReadSlabs(const std::string& host,
                                                     const std::string& port) {
  auto child = Exchange(host, port, store::memcache::SlabsRequest());
  if (!child) return Failed(child.error().text);
  LineReader reader(child->OutputFd(), kMaxLine, kIdleLimit);
  store::memcache::SlabReplyReader reply;
  for (;;) {
    auto line = reader.Next();
    if (!line) return platform::Fail(ReadFailed(*child, reader, host, port, line.error()).error());
    if (!*line) break;
    reply.Add(**line);
  }
  // An unreachable server leaves the output empty, like an empty cache;
  // nc's status tells them apart. A server that took the connection and
  // closed it unanswered leaves it empty too while nc ends well: only the
  // missing ends of the replies tell that one apart.
  if (child->Wait() != 0 || !reply.Complete()) return UnreachableFailed(host, port);
  return reply.Take();
}

// Second exchange: every dump asked for before any reply is read.
platform::Status AddFromCachedumps(const std::string& host, const std::string& port,
                                   const std::vector<std::string>& classes, const RE2& selector,
                                   Listing& listing) {
  std::string commands;
  for (const auto& cls : classes) commands += store::memcache::CachedumpRequest(cls);
  auto child = Exchange(host, port, commands);
  if (!child) return Failed(child.error().text);
  LineReader reader(child->OutputFd(), kMaxLine, kIdleLimit);
  std::size_t current = 0;  // the entry of the class list whose reply is being read
  for (;;) {
    auto line = reader.Next();
    if (!line) return ReadFailed(*child, reader, host, port, line.error());
    if (!*line) break;
    const std::string& text = **line;
    if (store::memcache::EndsReply(text)) {
      ++current;
      continue;
    }
    auto key = store::memcache::CachedumpKey(text);
    if (!key) continue;
    listing.seen.insert(*key);
    if (current < listing.keys.size()) {
      ++listing.dumped[current];
      if (RE2::PartialMatch(text, selector)) listing.keys[current].push_back(std::move(*key));
    }
  }
  // Replies missing at the end: the server closed the connection early.
  if (child->Wait() != 0 || current < classes.size()) return UnreachableFailed(host, port);
  return {};
}

// The classes whose dump came back short of what the class holds, each once.
std::vector<std::string> ShortClasses(const lister_detail::SlabReply& slabs,
                                      const Listing& listing) {
  std::vector<std::string> shortClasses;
  for (std::size_t i = 0; i < slabs.classes.size(); ++i) {
    const auto& cls = slabs.classes[i];
    auto held = slabs.items.find(cls);
    if (held == slabs.items.end() || listing.dumped[i] >= held->second) continue;
    bool listed = false;
    for (const auto& c : shortClasses) listed = listed || c == cls;
    if (!listed) shortClasses.push_back(cls);
  }
  return shortClasses;
}

}  // namespace

namespace lister_detail {

platform::Result<SlabReply> ReadSlabReply(int fd) {
  LineReader lines(fd, kMaxLine);
  return ReadSlabReply(lines);
}

platform::Result<SlabReply> ReadSlabReply(LineReader& lines) {
  store::memcache::SlabReplyReader reader;
  for (;;) {
    auto line = lines.Next();
    if (!line) return platform::Fail(line.error());
    if (!*line) break;
    reader.Add(**line);
  }
  return reader.Take();
}

}  // namespace lister_detail

platform::Status ListerService::ShowCacheContent(const std::string& host, const std::string& port,
                                                 const std::string& filter) {
  return ShowCacheContent(host, port, filter, std::cout);
}

platform::Status ListerService::ShowCacheContent(const std::string& host, const std::string& port,
                                                 const std::string& filter, std::ostream& out) {
  auto start = tracking::Clock::now();
  platform::ScopeExit timing([&] { tracking::TimeTrack(start, "ShowCacheContent", ""); });

  auto slabs = ReadSlabs(host, port);
  if (!slabs) return platform::Fail(slabs.error());

  RE2::Options filterOptions;
  filterOptions.set_log_errors(false);
  RE2 selector(filter, filterOptions);
  if (!selector.ok()) return Failed(selector.error());

  platform::log::Debug().Str("filter", filter).Msg("list keys");

  Listing listing(slabs->classes.size());
  auto listed = AddFromCachedumps(host, port, slabs->classes, selector, listing);
  if (listed) {
    // A dump that came back short of what the class holds is completed
    // from the crawler's metadump.
    const auto shortClasses = ShortClasses(*slabs, listing);
    if (!shortClasses.empty()) {
      listed = AddFromMetadump(host, port, shortClasses, selector, slabs->classes, listing);
    }
  }
  listing.WriteTo(out);
  return listed;
}

platform::Status ListerService::ShowCacheByKey(const std::string& key) {
  return ShowCacheByKey(key, std::cout);
}

platform::Status ListerService::ShowCacheByKey(const std::string& key, std::ostream& out) {
  auto start = tracking::Clock::now();
  platform::ScopeExit timing([&] { tracking::TimeTrack(start, "ShowCacheByKey", ""); });
  auto item = client_->Get(key);
  if (!item) return CacheFailed(item.error());
  out.write(item->value.data(), static_cast<std::streamsize>(item->value.size()));
  out.put('\n');
  out.flush();
  return {};
}

}  // namespace dialstow::service
