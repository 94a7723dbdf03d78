// The key listing and the item display against real memcached servers and
// the real `nc`: every key once, in class order, whichever way the server
// gives it out (its cachedump, cut at 2 MB and blind to the hot LRU, or its
// crawler's metadump), the filter on whole listing lines, and the failures
// that must not pass for an empty cache.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "service/cache/lister.h"
#include "store/memcache_client.h"
#include "support/log_capture.h"
#include "support/memcached.h"
#include "support/run.h"

namespace {

using dialstow::service::ListerService;
using testsupport::MemcachedOptions;
using testsupport::MemcachedServer;

// The run log caught in process, read by level.
class CapturedLog {
 public:
  // Reads the capture afresh on each call, so a test that logs more between two calls gets the
  // newer lines from the second. The order written is kept.
  std::vector<testsupport::LogLine> Level(const std::string& level) const {
    std::vector<testsupport::LogLine> out;
    for (const auto& l : capture_.SplitLines()) {
      if (l.level == level) out.push_back(l);
    }
    return out;
  }
  // Takes the text after the level label with its fields still attached, so an expected error must
  // spell them out too, as in "... connection refused server=memcached".
  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (const auto& l : Level("ERR")) out.push_back(l.rest);
    return out;
  }

 private:
  testsupport::LogCapture capture_;
};

// Splits a listing into its keys and requires a line feed after each one. "a\nb\n" gives a and b,
// and an empty text gives no keys; "a\nb" still gives both but fails the test.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type from = 0;
  while (from < text.size()) {
    auto nl = text.find('\n', from);
    EXPECT_NE(nl, std::string::npos) << "output does not end with a line feed";
    // Treats the end of the text as the missing line feed, so that from becomes size + 1 and the
    // loop ends. Left at npos, nl + 1 would wrap to 0 and the loop would start over without end.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

// Comparing bags ignores order but counts repeats: a key listed twice differs from the same key
// listed once, which a plain set would hide.
std::multiset<std::string> Bag(const std::vector<std::string>& keys) {
  return {keys.begin(), keys.end()};
}

// Stores many items in one stream of noreply sets, ended by a version
// command whose answer says the server has taken them all.
void Fill(const MemcachedServer& mc,
          const std::vector<std::pair<std::string, std::string>>& items) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(mc.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string batch;
  auto flush = [&] {
    // A write on a socket may take only part of the data, so the rest is sent again from done
    // until the whole batch has gone.
    std::size_t done = 0;
    while (done < batch.size()) {
      ssize_t n = ::write(fd, batch.data() + done, batch.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
    batch.clear();
  };
  for (const auto& [key, value] : items) {
    // The length must be the value's exact byte count, since the server reads that many bytes as
    // data before it looks for the next command. Key k7 with value v becomes "set k7 0 0 1
    // noreply\r\nv\r\n".
    batch +=
        "set " + key + " 0 0 " + std::to_string(value.size()) + " noreply\r\n" + value + "\r\n";
    // Sends once the batch has passed 1 MiB, which bounds the memory held to that plus one item.
    // What is left over goes out with the version command.
    if (batch.size() > (1 << 20)) flush();
  }
  batch += "version\r\n";
  flush();
  std::string reply;
  char buf[256];
  // The answer may arrive in pieces, so reading goes on until a line is complete. A read of 0
  // bytes means the server closed the connection and fails the test.
  while (reply.find("\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The answer has to begin with VERSION, so an error line the server sent ahead of it for one of
  // the sets fails here as well.
  ASSERT_TRUE(reply.starts_with("VERSION")) << reply;
}

// The value of a field that ends the line, with the console's quoting of
// values that hold blanks or escapes undone.
std::string Field(const std::string& rest, const std::string& name) {
  // The leading blank keeps the name from matching the tail of a longer field name. It and the
  // equals sign are the 2 added to the name's length below. An absent field gives "<missing>",
  // which a test can tell from an empty value.
  auto at = rest.find(" " + name + "=");
  if (at == std::string::npos) return "<missing>";
  std::string value = rest.substr(at + name.size() + 2);
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return value;
  std::string plain;
  // Walks between the two quotes, dropping each escaping backslash and taking the character after
  // it as it stands: "\\[1000 b;" in the log becomes \[1000 b; again. A backslash right before the
  // closing quote has nothing to escape and is kept.
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    plain.push_back(value[i]);
  }
  return plain;
}

// Value sizes that land in six different slab classes, from a few bytes to
// half a megabyte; the class order is the size order.
const std::vector<std::size_t> kSizes = {3, 100, 1000, 10000, 100000, 500000};

// One item as SetUp stores it, and the source from which the tests work out what a listing must
// hold. The size is that of the value alone, without the key.
struct Stored {
  std::string key;
  std::size_t size;
  bool expires;
};

// Builds the same 31 items on each call: five for each of the six sizes, and the key with the odd
// byte. SetUp and the tests call it separately, so its result must not vary. The literal of that
// last key is split because the b of "byte" is a hex digit and would join the \xff escape.
std::vector<Stored> Population() {
  std::vector<Stored> all;
  for (std::size_t size : kSizes) {
    // The underscore after the size keeps the names apart for the filter tests: "n100_" selects
    // n100_0 but not n1000_0.
    for (int i = 0; i < 4; ++i)
      all.push_back({"n" + std::to_string(size) + "_" + std::to_string(i), size, false});
    all.push_back({"x" + std::to_string(size), size, true});
  }
  // A legal key that is not valid UTF-8 is still a key.
  all.push_back(
      {"hi\xff"
       "byte",
       3, false});
  return all;
}

// Segmented LRU (the default): fresh items sit in the hot LRU, which the
// cachedump does not see, so the crawler must supply them. Flat LRU: every
// item is in the dump.
struct ServerMode {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores.
  std::string name;
  std::vector<std::string> args;
};

// Runs each listing test once per server mode, with the same items and the same expectations, so
// the result may not depend on which dump supplied the keys.
class ListingTest : public testing::TestWithParam<ServerMode> {
 protected:
  void SetUp() override {
    MemcachedOptions options;
    // The limit is in megabytes. The values come to about 3 MB (5 times 611,103 bytes), so there
    // is ample room and no item need be evicted before it is listed.
    options.extra_args = {"-m", "128"};
    options.extra_args.insert(options.extra_args.end(), GetParam().args.begin(),
                              GetParam().args.end());
    mc_ = std::make_unique<MemcachedServer>(options);
    ASSERT_TRUE(mc_->Running()) << mc_->Log();
    // An expiry of 3600 seconds lies far beyond the test's end, so these items differ from the
    // others only in the expiry shown on their lines; 0 means no expiry.
    for (const auto& s : Population()) {
      ASSERT_TRUE(mc_->Set(s.key, std::string(s.size, 'v'), s.expires ? 3600 : 0)) << s.key;
    }
    lister_ = std::make_unique<ListerService>(store::MemcacheClient::New(mc_->Address()));
  }

  // Fills out on failure too, so a test can check that a failed listing printed nothing. The
  // server to list is passed as host and port, apart from the client the lister was built with.
  platform::Status List(const std::string& filter, std::string& out) {
    std::ostringstream stream;
    auto st = lister_->ShowCacheContent(mc_->Host(), std::to_string(mc_->Port()), filter, stream);
    out = stream.str();
    return st;
  }

  // Declared before the lister, and so destroyed after it: the server outlives the client that
  // talks to it.
  std::unique_ptr<MemcachedServer> mc_;
  std::unique_ptr<ListerService> lister_;
};

TEST_P(ListingTest, every_key_listed_once_in_class_order) {
  CapturedLog logs;
  std::string out;
  auto st = List("", out);
  ASSERT_TRUE(st.has_value()) << st.error().text;
  auto keys = Lines(out);

  std::vector<std::string> expected;
  std::map<std::string, std::size_t> size_of;
  for (const auto& s : Population()) {
    expected.push_back(s.key);
    size_of[s.key] = s.size;
  }
  EXPECT_EQ(Bag(keys), Bag(expected)) << out;
  // Checking neighbours is enough to prove the whole order. Keys of equal size may come in any
  // order, as they share a class; n1000_0 followed by n100_0 would fail.
  for (std::size_t i = 1; i < keys.size(); ++i) {
    EXPECT_LE(size_of[keys[i - 1]], size_of[keys[i]])
        << keys[i - 1] << " is listed before " << keys[i] << " of a smaller class";
  }
  // The message is built only when the check fails, so front() is not reached on an empty list.
  EXPECT_TRUE(logs.Errors().empty()) << logs.Errors().front();
  auto debug = logs.Level("DBG");
  auto marker = std::find_if(debug.begin(), debug.end(),
                             [](const auto& l) { return l.rest.starts_with("list keys "); });
  ASSERT_NE(marker, debug.end());
  // An absent field would read as "<missing>", so this also proves that the empty filter was
  // logged.
  EXPECT_EQ(Field(marker->rest, "filter"), "");
}

// The predicate states in terms of the stored items what the pattern should select, so the
// expected keys come from Population and not from the server.
struct FilterCase {
  std::string name;
  std::string filter;
  std::function<bool(const Stored&)> selects;
};

TEST_P(ListingTest, filter_is_matched_against_the_whole_listing_line) {
  // The patterns meet lines such as "ITEM n100_0 [100 b; 0 s]". That is why "^n100" finds nothing
  // while "^ITEM x" does, and why "\[1000 b;" leaves out the size 10000: the blank must follow the
  // third zero.
  const std::vector<FilterCase> cases = {
      {"text_after_the_key_selects_by_size", R"(\[1000 b;)",
       [](const Stored& s) { return s.size == 1000; }},
      {"text_after_the_key_selects_by_expiry", R"(b; 0 s\]$)",
       [](const Stored& s) { return !s.expires; }},
      {"part_of_the_key", "n100_", [](const Stored& s) { return s.key.starts_with("n100_"); }},
      {"anchored_on_the_key_start_matches_nothing", "^n100", [](const Stored&) { return false; }},
      {"anchored_on_the_line_start", "^ITEM x", [](const Stored& s) { return s.expires; }},
  };
  for (const auto& c : cases) {
    // One capture per case, so the search below cannot settle on the line of an earlier filter.
    CapturedLog logs;
    std::string out;
    auto st = List(c.filter, out);
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().text;
    std::vector<std::string> expected;
    for (const auto& s : Population()) {
      if (c.selects(s)) expected.push_back(s.key);
    }
    EXPECT_EQ(Bag(Lines(out)), Bag(expected)) << c.name << "\n" << out;
    EXPECT_TRUE(logs.Errors().empty()) << c.name;
    auto debug = logs.Level("DBG");
    auto marker = std::find_if(debug.begin(), debug.end(),
                               [](const auto& l) { return l.rest.starts_with("list keys "); });
    ASSERT_NE(marker, debug.end()) << c.name;
    EXPECT_EQ(Field(marker->rest, "filter"), c.filter) << c.name;
  }
}

// The group in "n(1" is left open, so the pattern cannot be compiled. The error must reach the
// caller and the log in the same words, and no key may be printed.
TEST_P(ListingTest, invalid_filter_gives_one_error_and_no_keys) {
  CapturedLog logs;
  std::string out;
  auto st = List("n(1", out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(out, "");
  // Stops the test unless there is exactly one error, since the next line reads the first.
  ASSERT_EQ(logs.Errors().size(), 1u);
  EXPECT_EQ(logs.Errors()[0], st.error().text);
  EXPECT_NE(st.error().text.find("missing )"), std::string::npos) << st.error().text;
}

INSTANTIATE_TEST_SUITE_P(Servers, ListingTest,
                         testing::Values(ServerMode{"segmented_lru", {}},
                                         ServerMode{"flat_lru", {"-o", "no_lru_maintainer"}}),
                         [](const testing::TestParamInfo<ServerMode>& param_info) {
                           return param_info.param.name;
                         });

TEST(Listing, keys_beyond_the_cachedump_limit_are_all_listed) {
  // The first option is false for TCP, which Fill needs because it connects to the port.
  MemcachedServer mc(MemcachedOptions{false, {"-m", "256"}});
  ASSERT_TRUE(mc.Running()) << mc.Log();
  std::vector<std::pair<std::string, std::string>> items;
  std::vector<std::string> expected;
  // A line such as "ITEM k99999 [1 b; 0 s]\r\n" takes 24 bytes, and all 100,000 lines together
  // about 2.39 million, more than the 2,097,152 bytes of a 2 MB dump.
  for (int i = 0; i < 100000; ++i) {
    std::string key = "k" + std::to_string(i);
    items.emplace_back(key, "v");
    expected.push_back(key);
  }
  Fill(mc, items);
  // The dump of this one class alone stops at 2 MB, far short of 100,000 lines.
  std::string dump = mc.Command("stats cachedump 1 0");
  // Makes sure the limit is really hit; with a complete dump the test would prove nothing about
  // keys beyond it.
  ASSERT_LT(std::count(dump.begin(), dump.end(), '\n'), 100000);

  CapturedLog logs;
  ListerService lister(store::MemcacheClient::New(mc.Address()));
  std::ostringstream out;
  auto st = lister.ShowCacheContent(mc.Host(), std::to_string(mc.Port()), "", out);
  ASSERT_TRUE(st.has_value()) << st.error().text;
  auto keys = Lines(out.str());
  EXPECT_EQ(keys.size(), expected.size());
  // The count alone would not notice one key lost and another listed twice.
  EXPECT_TRUE(Bag(keys) == Bag(expected)) << "keys missing or listed twice";
  EXPECT_TRUE(logs.Errors().empty());
}

TEST(Listing, unreachable_server_is_a_failure_not_an_empty_cache) {
  MemcachedServer mc;
  ASSERT_TRUE(mc.Running()) << mc.Log();
  ASSERT_TRUE(mc.Set("k", "v"));
  // The server held an item until now, so printing nothing and reporting success would be a false
  // answer.
  mc.Stop();
  CapturedLog logs;
  ListerService lister(store::MemcacheClient::New(mc.Address()));
  std::ostringstream out;
  std::string port = std::to_string(mc.Port());
  auto st = lister.ShowCacheContent("127.0.0.1", port, "", out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(logs.Errors(),
            std::vector<std::string>{"cannot reach the cache server at 127.0.0.1:" + port});
}

// The counterpart of the failure tests: no output is right here, but only together with a success
// status and no logged error.
TEST(Listing, empty_server_is_an_empty_listing) {
  MemcachedServer mc;
  ASSERT_TRUE(mc.Running()) << mc.Log();
  CapturedLog logs;
  ListerService lister(store::MemcacheClient::New(mc.Address()));
  std::ostringstream out;
  auto st = lister.ShowCacheContent("127.0.0.1", std::to_string(mc.Port()), "", out);
  ASSERT_TRUE(st.has_value()) << st.error().text;
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(logs.Errors().empty());
}

// A server that refuses both dumps holds keys that cannot be listed; that is
// a failure, not an empty cache.
TEST(Listing, refused_dumps_are_a_failure_not_an_empty_cache) {
  // The -X option turns off both the cachedump and the crawler's metadump, while ordinary sets and
  // gets still work.
  MemcachedServer mc(MemcachedOptions{false, {"-X"}});
  ASSERT_TRUE(mc.Running()) << mc.Log();
  ASSERT_TRUE(mc.Set("k", "v"));
  CapturedLog logs;
  ListerService lister(store::MemcacheClient::New(mc.Address()));
  std::ostringstream out;
  auto st = lister.ShowCacheContent("127.0.0.1", std::to_string(mc.Port()), "", out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(logs.Errors(),
            std::vector<std::string>{"lru_crawler metadump: ERROR metadump not allowed"});
}

// A host that looks like an option of nc must stay a host name: "-U" with a
// socket path as port would otherwise have nc talk to that socket.
TEST(Listing, host_beginning_with_dash_is_not_an_nc_option) {
  // The server listens on a unix socket, so reading "-U" as an option would reach it and list the
  // key "secret" with success.
  MemcachedServer mc(MemcachedOptions{true, {}});
  ASSERT_TRUE(mc.Running()) << mc.Log();
  ASSERT_TRUE(mc.Set("secret", "v"));
  CapturedLog logs;
  ListerService lister(store::MemcacheClient::New(mc.Address()));
  std::ostringstream out;
  auto st = lister.ShowCacheContent("-U", mc.SocketPath(), "", out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(logs.Errors(),
            std::vector<std::string>{"cannot reach the cache server at -U:" + mc.SocketPath()});
}

// The output is compared exactly, line feed included. An expected error must appear both in the
// returned status and as the only error logged.
struct ItemCase {
  std::string name;
  std::string key;
  std::string out;
  std::string error;  // empty: success
};

// The parameter chooses the transport: true for a unix socket, false for TCP.
class ItemTest : public testing::TestWithParam<bool> {};

TEST_P(ItemTest, shows_value_or_logs_the_clients_error) {
  MemcachedServer mc(MemcachedOptions{GetParam(), {}});
  ASSERT_TRUE(mc.Running()) << mc.Log();
  // The value has a line feed inside it but none at its end; the display adds one after the whole
  // value.
  ASSERT_TRUE(mc.Set("sw:u:1001", "name|tenant|ext\n1001|acme|1001"));
  // A stored empty value is a hit and prints a bare line feed, which sets it apart from a miss,
  // which prints nothing and fails.
  ASSERT_TRUE(mc.Set("empty", ""));
  ListerService lister(store::MemcacheClient::New(mc.Address()));
  const std::vector<ItemCase> cases = {
      {"value", "sw:u:1001", "name|tenant|ext\n1001|acme|1001\n", ""},
      {"empty_value_prints_one_empty_line", "empty", "\n", ""},
      {"miss", "sw:u:9999", "", "memcache: cache miss"},
      {"rejects_key_with_blank", "sw:u 1001", "",
       "malformed: key is too long or contains invalid characters"},
  };
  for (const auto& c : cases) {
    CapturedLog logs;
    std::ostringstream out;
    auto st = lister.ShowCacheByKey(c.key, out);
    EXPECT_EQ(out.str(), c.out) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().text;
      EXPECT_TRUE(logs.Errors().empty()) << c.name;
    } else {
      // Ends the test before the error is read below, as there is none to read when the call
      // succeeded.
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().text, c.error) << c.name;
      EXPECT_EQ(logs.Errors(), std::vector<std::string>{c.error}) << c.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ItemTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? "unix_socket" : "tcp";
                         });

TEST(Item, stopped_server_logs_the_connection_failure) {
  MemcachedServer mc;
  ASSERT_TRUE(mc.Running()) << mc.Log();
  ASSERT_TRUE(mc.Set("k", "v"));
  // The key was stored before the stop, so the failure has to show as a refused connection and not
  // as a cache miss.
  mc.Stop();
  CapturedLog logs;
  ListerService lister(store::MemcacheClient::New(mc.Address()));
  std::ostringstream out;
  auto st = lister.ShowCacheByKey("k", out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(out.str(), "");
  // The item display passes on the client's own connection error, whereas the listing reports
  // "cannot reach the cache server at" with host and port.
  EXPECT_EQ(st.error().text,
            "dial tcp 127.0.0.1:" + std::to_string(mc.Port()) + ": connect: connection refused");
  // The client's words do not name the server; the line does.
  EXPECT_EQ(logs.Errors(), std::vector<std::string>{st.error().text + " server=memcached"});
}

}  // namespace
