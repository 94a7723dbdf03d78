// `dialstow list` as operators run it: the built binary against real
// memcached servers (TCP and a Unix socket) and the real `nc`, with its
// standard output, its log lines (colours and time left out) and its status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/fake_memcached.h"
#include "support/fault_proxy.h"
#include "support/memcached.h"
#include "support/run.h"

namespace {

using testsupport::MemcachedOptions;
using testsupport::MemcachedServer;
using testsupport::RunOptions;

// For runs that need nothing but environment variables; every other option keeps its default.
RunOptions WithEnv(std::map<std::string, std::string> env) {
  RunOptions options;
  options.env = std::move(env);
  return options;
}

// Log lines without colours and without the leading time.
std::string LogLines(const std::string& err) {
  // Colours go first, so that the cut at the first blank works on plain text. "<time> ERR
  // memcache: cache miss app=dialstow" becomes "ERR memcache: cache miss app=dialstow".
  std::string plain = testsupport::StripColours(err);
  std::string out;
  std::string::size_type from = 0;
  while (from < plain.size()) {
    auto nl = plain.find('\n', from);
    // A last line without a line end is still taken: nl becomes the size of the text, from goes
    // past it and the loop stops.
    if (nl == std::string::npos) nl = plain.size();
    std::string line = plain.substr(from, nl - from);
    auto blank = line.find(' ');
    // A line without a blank is kept whole. Each line gets a line end here, so a log that lacks
    // its last one compares equal to a log that has it; only an empty log gives an empty result.
    out += (blank == std::string::npos ? line : line.substr(blank + 1)) + "\n";
    from = nl + 1;
  }
  return out;
}

// Makes listings comparable when their order is not fixed. Repeated lines are kept, so a key
// listed twice still differs from one listed once. "a\nb" and "a\nb\n" give the same lines, which
// is why Check looks at the final line end separately.
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type from = 0;
  while (from < text.size()) {
    auto nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Filled by position. The placeholders {TCP}, {PORT} and {SOCKET} are replaced in the values of
// env, in args and in log, but not in out. log is written without times and colours, and an empty
// log demands that standard error is empty.
struct Case {
  std::string name;
  std::map<std::string, std::string> env;  // TCP / SOCKET in values stand for the servers
  std::vector<std::string> args;           // after "list"
  std::string out;
  bool out_unordered = false;  // keys of several classes: compared as a set
  std::string log;
  int status = 0;
};

// Starts one TCP server and one on a Unix socket for the whole suite and fills both with the same
// items. The tests only read from them, so they can share the items in any order; a test that
// writes or stops a server needs its own, as the tests below the suite do. Check turns a Case into
// a run and relies on Expand, which needs both servers to be there.
class ListCommand : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    tcp_ = new MemcachedServer();
    socket_ = new MemcachedServer(MemcachedOptions{true, {}});
    ASSERT_TRUE(tcp_->Running()) << tcp_->Log();
    ASSERT_TRUE(socket_->Running()) << socket_->Log();
    for (MemcachedServer* mc : {tcp_, socket_}) {
      ASSERT_TRUE(mc->Set("sw:u:1001", "name|tenant|ext\n1001|acme|1001"));
      ASSERT_TRUE(mc->Set("empty", ""));
      // The sizes are far apart, so the items fall into different slab classes of memcached, and
      // the order of a full listing is not fixed. The 1000 bytes are also what the filter on
      // "[1000 b;" finds.
      ASSERT_TRUE(mc->Set("m1000", std::string(1000, 'm')));
      ASSERT_TRUE(mc->Set("l300000", std::string(300000, 'l')));
      // The one item with an expiry, so that the filter on the expiry text has a single match.
      ASSERT_TRUE(mc->Set("sw:t:acme", "x", 3600));
    }
  }
  static void TearDownTestSuite() {
    delete tcp_;
    delete socket_;
  }

  // With a TCP port of 12345, "-U:{PORT}" becomes "-U:12345". Text without placeholders comes back
  // unchanged. The addresses are read on each call, so it must not be called before the servers
  // are started.
  static std::string Expand(std::string text) {
    for (const auto& [name, value] :
         std::map<std::string, std::string>{{"TCP", tcp_->Address()},
                                            {"PORT", std::to_string(tcp_->Port())},
                                            {"SOCKET", socket_->SocketPath()}}) {
      // Searches from the start again after each replacement, so a placeholder may occur several
      // times; this ends because no address contains its own placeholder.
      for (auto at = text.find("{" + name + "}"); at != std::string::npos;
           at = text.find("{" + name + "}")) {
        // The 2 covers the braces around the name.
        text.replace(at, name.size() + 2, value);
      }
    }
    return text;
  }

  // Settings already in options stay in force, such as a changed PATH, unless the case sets the
  // same variable. The case's name goes with every check, since one test runs many cases and would
  // otherwise not tell which one failed.
  static void Check(const Case& c, RunOptions options = {}) {
    for (const auto& [k, v] : c.env) options.env[k] = Expand(v);
    std::vector<std::string> args{"list"};
    for (const auto& a : c.args) args.push_back(Expand(a));
    auto r = testsupport::Run(args, options);
    if (c.out_unordered) {
      EXPECT_EQ(SortedLines(r.out), SortedLines(c.out)) << c.name;
      // Sorting hides whether the last line was ended, so that is checked here; an empty listing
      // needs no line end.
      EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << c.name;
    } else {
      EXPECT_EQ(r.out, c.out) << c.name;
    }
    EXPECT_EQ(LogLines(r.err), Expand(c.log)) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
  }

  static MemcachedServer* tcp_;
  static MemcachedServer* socket_;
};

MemcachedServer* ListCommand::tcp_ = nullptr;
MemcachedServer* ListCommand::socket_ = nullptr;

// The item is stored without a final line end; the display adds it. For the same reason the empty
// item prints as a single "\n".
const std::string kValue = "name|tenant|ext\n1001|acme|1001\n";
// Has to name exactly the items stored in SetUpTestSuite; one added there must be added here too.
const std::string kAllKeys = "sw:u:1001\nempty\nm1000\nl300000\nsw:t:acme\n";

// A filter is matched against the line "ITEM <key> [<bytes> b; <expiry> s]", not against the key
// alone: "sw:" finds two keys, but "^sw:" finds none, as the line begins with "ITEM". The listing
// needs a host and a port, so a socket path is refused, and so is any text with a slash, whatever
// colons it has. A host such as "-U" must be taken as a host and not as an option of nc; it ends
// as an unreachable server.
TEST_F(ListCommand, keys_and_filters) {
  const std::vector<Case> cases = {
      {"every_key", {{"MEMCACHED", "{TCP}"}}, {}, kAllKeys, true, "", 0},
      {"pieces_after_the_port_are_ignored",
       {{"MEMCACHED", "{TCP}:more"}},
       {},
       kAllKeys,
       true,
       "",
       0},
      {"filter_on_text_after_the_key",
       {{"MEMCACHED", "{TCP}"}, {"FILTER", R"(\[1000 b;)"}},
       {},
       "m1000\n",
       false,
       "",
       0},
      {"filter_on_expiry_text",
       {{"MEMCACHED", "{TCP}"}, {"FILTER", R"(b; [1-9]\d* s\]$)"}},
       {},
       "sw:t:acme\n",
       false,
       "",
       0},
      {"filter_flag",
       {},
       {"--memcached", "{TCP}", "--filter", "sw:"},
       "sw:u:1001\nsw:t:acme\n",
       true,
       "",
       0},
      {"anchored_filter_on_the_key_start_matches_nothing",
       {{"MEMCACHED", "{TCP}"}, {"FILTER", "^sw:"}},
       {},
       "",
       false,
       "",
       0},
      {"invalid_filter",
       {{"MEMCACHED", "{TCP}"}, {"FILTER", "sw:(u"}},
       {},
       "",
       false,
       "ERR missing ): sw:(u app=dialstow\n",
       1},
      {"port_missing_for_the_listing",
       {{"MEMCACHED", "127.0.0.1"}},
       {},
       "",
       false,
       "ERR memcached port is not specified  app=dialstow\n",
       1},
      {"socket_path_cannot_be_listed",
       {{"MEMCACHED", "{SOCKET}"}},
       {},
       "",
       false,
       "ERR memcached port is not specified  app=dialstow\n",
       1},
      {"trailing_colon_is_an_empty_port",
       {{"MEMCACHED", "127.0.0.1:"}},
       {},
       "",
       false,
       "ERR memcached address \"127.0.0.1:\" names an empty port app=dialstow\n",
       1},
      {"host_that_looks_like_an_nc_option",
       {{"MEMCACHED", "-U:{PORT}"}},
       {},
       "",
       false,
       "ERR cannot reach the cache server at -U:{PORT} app=dialstow\n",
       1},
      {"text_with_a_slash_is_a_socket_path_whatever_its_colons",
       {{"MEMCACHED", "-U:{SOCKET}"}},
       {},
       "",
       false,
       "ERR memcached port is not specified  app=dialstow\n",
       1},
  };
  for (const auto& c : cases) Check(c);
}

// An empty value and a miss are told apart: the first prints an empty line with status 0, the
// second prints nothing and fails. In item_wins_over_filter the filter "((" is no valid
// expression, so the run succeeds only if the filter is not looked at. The socket path that the
// listing refuses is accepted here.
TEST_F(ListCommand, item_display) {
  const std::vector<Case> cases = {
      {"value", {{"MEMCACHED", "{TCP}"}, {"ITEM", "sw:u:1001"}}, {}, kValue, false, "", 0},
      {"empty_value_prints_one_empty_line",
       {{"MEMCACHED", "{TCP}"}, {"ITEM", "empty"}},
       {},
       "\n",
       false,
       "",
       0},
      {"item_flag", {}, {"--memcached", "{TCP}", "--item", "sw:u:1001"}, kValue, false, "", 0},
      {"item_wins_over_filter",
       {{"MEMCACHED", "{TCP}"}, {"ITEM", "sw:u:1001"}, {"FILTER", "(("}},
       {},
       kValue,
       false,
       "",
       0},
      {"miss",
       {{"MEMCACHED", "{TCP}"}, {"ITEM", "sw:u:9999"}},
       {},
       "",
       false,
       "ERR memcache: cache miss app=dialstow\n",
       1},
      {"rejects_key_with_blank",
       {{"MEMCACHED", "{TCP}"}, {"ITEM", "sw:u 1001"}},
       {},
       "",
       false,
       "ERR malformed: key is too long or contains invalid characters app=dialstow\n",
       1},
      {"socket_path_works_for_an_item",
       {{"MEMCACHED", "{SOCKET}"}, {"ITEM", "sw:u:1001"}},
       {},
       kValue,
       false,
       "",
       0},
  };
  for (const auto& c : cases) Check(c);
}

TEST_F(ListCommand, debug_line_names_the_filter) {
  // Runs without Check, because the log holds durations that change from run to run; the searches
  // for the two func lines therefore stop at "secs=".
  auto r = testsupport::Run(
      {"list"},
      WithEnv({{"MEMCACHED", tcp_->Address()}, {"FILTER", "m1000"}, {"VERBOSE", "debug"}}));
  EXPECT_EQ(r.out, "m1000\n");
  EXPECT_EQ(r.status, 0);
  std::string log = LogLines(r.err);
  EXPECT_NE(log.find("DBG list keys app=dialstow filter=m1000\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DBG func ShowCacheContent  app=dialstow secs="), std::string::npos) << log;
  EXPECT_NE(log.find("DBG func listCmd  app=dialstow secs="), std::string::npos) << log;
}

TEST_F(ListCommand, fails_without_nc_on_the_search_path) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto empty_dir =
      std::filesystem::temp_directory_path() / ("dialstow-nopath-" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty_dir);
  RunOptions options;
  // Replaces the whole search path by an empty directory, so no nc can be found. Check adds
  // MEMCACHED to these options and leaves PATH alone.
  options.env["PATH"] = empty_dir.string();
  Check({"listing",
         {{"MEMCACHED", "{TCP}"}},
         {},
         "",
         false,
         "ERR cannot start nc: No such file or directory app=dialstow\n",
         1},
        options);
  // The item display does not need nc.
  Check({"item", {{"MEMCACHED", "{TCP}"}, {"ITEM", "sw:u:1001"}}, {}, kValue, false, "", 0},
        options);
  std::filesystem::remove_all(empty_dir);
}

// "[IPv6]:port" serves the key listing (nc gets the bare address) as it
// serves the item display through the cache client.
TEST(ListIpv6, bracketed_address_lists_keys_and_shows_items) {
  // The last option makes the server listen on IPv6; the check of its address below confirms that
  // the brackets are really part of what is tested.
  MemcachedServer mc(MemcachedOptions{false, {}, true});
  ASSERT_TRUE(mc.Running()) << mc.Log();
  ASSERT_EQ(mc.Address(), "[::1]:" + std::to_string(mc.Port()));
  ASSERT_TRUE(mc.Set("sw:u:1001", "name|tenant|ext\n1001|acme|1001"));
  ASSERT_TRUE(mc.Set("sw:t:acme", "x"));
  const std::string port = std::to_string(mc.Port());

  auto listing = testsupport::Run({"list"}, WithEnv({{"MEMCACHED", mc.Address()}}));
  EXPECT_EQ(SortedLines(listing.out), SortedLines("sw:u:1001\nsw:t:acme\n"));
  EXPECT_EQ(listing.err, "");
  EXPECT_EQ(listing.status, 0);

  auto item =
      testsupport::Run({"list"}, WithEnv({{"MEMCACHED", mc.Address()}, {"ITEM", "sw:u:1001"}}));
  EXPECT_EQ(item.out, kValue);
  EXPECT_EQ(item.status, 0) << item.err;

  // After the closing bracket a colon and the port must follow. "[::1]" ends too early, and
  // "[::1]x<port>" has another character in the colon's place; both count as having no port.
  struct RefusedCase {
    std::string memcached;
    std::string log;
  };
  const std::vector<RefusedCase> refused = {
      {"[::1]", "ERR memcached port is not specified  app=dialstow\n"},
      {"[::1]x" + port, "ERR memcached port is not specified  app=dialstow\n"},
  };
  for (const auto& c : refused) {
    auto r = testsupport::Run({"list"}, WithEnv({{"MEMCACHED", c.memcached}}));
    EXPECT_EQ(r.out, "") << c.memcached;
    EXPECT_EQ(LogLines(r.err), c.log) << c.memcached;
    EXPECT_EQ(r.status, 1) << c.memcached;
  }

  // The address still names the old port after the stop, so this run reaches for a port where the
  // server no longer listens, and the error must show the host in brackets again.
  mc.Stop();
  auto down = testsupport::Run({"list"}, WithEnv({{"MEMCACHED", mc.Address()}}));
  EXPECT_EQ(down.out, "");
  EXPECT_EQ(LogLines(down.err),
            "ERR cannot reach the cache server at [::1]:" + port + " app=dialstow\n");
  EXPECT_EQ(down.status, 1);
}

// A server that takes the connection and closes it without a word has no
// keys to show: it is as unreachable as one that refuses the connection.
TEST(ListFake, server_closing_without_a_reply_is_unreachable) {
  testsupport::FakeBehaviour closing;
  closing.kind = testsupport::FakeBehaviour::Kind::kClose;
  testsupport::FakeMemcached fake({closing});
  auto r = testsupport::Run({"list"}, WithEnv({{"MEMCACHED", fake.Address()}}));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(LogLines(r.err),
            "ERR cannot reach the cache server at " + fake.Address() + " app=dialstow\n");
  EXPECT_EQ(r.status, 1);
  // Shows that the binary did connect, so the error comes from the close without a reply and not
  // from a connection that was never made.
  EXPECT_GE(fake.Connections(), 1);
}

// The two operations reach the server by different ways and report it differently: the listing
// goes through nc and names the address it cannot reach, while the item display gives the
// connection error itself and adds server=memcached.
TEST(ListStopped, server_down_is_reported_by_both_operations) {
  MemcachedServer mc;
  ASSERT_TRUE(mc.Running()) << mc.Log();
  ASSERT_TRUE(mc.Set("k", "v"));
  mc.Stop();
  std::string port = std::to_string(mc.Port());
  auto listing = testsupport::Run({"list"}, WithEnv({{"MEMCACHED", mc.Address()}}));
  EXPECT_EQ(listing.out, "");
  EXPECT_EQ(LogLines(listing.err),
            "ERR cannot reach the cache server at 127.0.0.1:" + port + " app=dialstow\n");
  EXPECT_EQ(listing.status, 1);

  auto item = testsupport::Run({"list"}, WithEnv({{"MEMCACHED", mc.Address()}, {"ITEM", "k"}}));
  EXPECT_EQ(item.out, "");
  EXPECT_EQ(LogLines(item.err),
            "ERR dial tcp 127.0.0.1:" + port +
                ": connect: connection refused app=dialstow server=memcached\n");
  EXPECT_EQ(item.status, 1);
}

// A server that stops answering in the middle of the listing (stopped,
// black-holed) ends it with the error line and status 1 after the idle
// bound of 5 s, while a server that answers slowly but keeps sending is
// listed whole even when the whole listing takes longer than that bound.
TEST(ListStalled, silent_server_ends_the_listing_and_slow_one_is_listed_whole) {
  MemcachedServer mc;
  ASSERT_TRUE(mc.Running()) << mc.Log();
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) {
    keys.push_back("sw:u:" + std::to_string(1000 + i));
    ASSERT_TRUE(mc.Set(keys.back(), "name|" + std::to_string(i)));
  }
  // The listing is sorted before it is compared, so the expected keys must be in the same order.
  std::sort(keys.begin(), keys.end());
  testsupport::FaultProxy proxy(mc.Host(), mc.Port());
  ASSERT_TRUE(proxy.Listening());
  // The port of the proxy, not of the server: the binary knows only the proxy's address, and that
  // is what the error line names.
  const std::string port = std::to_string(proxy.Port());
  using Seconds = std::chrono::duration<double>;

  for (auto fault : {testsupport::Fault::Stall(), testsupport::Fault::BlackHole()}) {
    proxy.Set(fault);
    auto start = std::chrono::steady_clock::now();
    auto run = testsupport::Run({"list"}, WithEnv({{"MEMCACHED", proxy.Address()}}));
    double took = Seconds(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(LogLines(run.err),
              "ERR cannot reach the cache server at 127.0.0.1:" + port + " app=dialstow\n");
    EXPECT_EQ(run.status, 1);
    // The lower limit shows that the run waited for the idle bound of 5 s instead of failing at
    // once, the upper one that it did not wait for a second bound.
    EXPECT_GE(took, 4.5);
    EXPECT_LT(took, 10.0);
  }

  // Each chunk held back 1.5 s: no silence reaches the bound, the whole does.
  proxy.Set(testsupport::Fault::Delay(std::chrono::milliseconds(1500)));
  // A delay of 1.5 s stays well below the idle bound of 5 s, but four delayed chunks already take
  // 6 s.
  auto start = std::chrono::steady_clock::now();
  auto slow = testsupport::Run({"list"}, WithEnv({{"MEMCACHED", proxy.Address()}}));
  double took = Seconds(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(LogLines(slow.err), "") << slow.err;
  EXPECT_EQ(slow.status, 0);
  EXPECT_EQ(SortedLines(slow.out), keys);
  // Without this the case would prove nothing: a listing that finished within 5 s would also pass
  // under a bound on the whole run.
  EXPECT_GT(took, 5.0);
}

}  // namespace

namespace {

// An nc without OpenBSD's -N first in PATH (a traditional netcat refuses
// the option at once): the listing fails, and its line names that nc, so a
// healthy server is not taken for a dead one. The item display, which needs
// no nc, still works.
TEST(ListOtherNc, the_line_names_an_nc_that_is_not_openbsd_netcat) {
  MemcachedServer mc;
  ASSERT_TRUE(mc.Running()) << mc.Log();
  ASSERT_TRUE(mc.Set("k", "v"));
  const auto dir =
      std::filesystem::temp_directory_path() / ("dialstow-othernc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto nc = dir / "nc";
  // The stream is a temporary, so the script is written and closed at the end of this statement,
  // before anything runs it.
  std::ofstream(nc) << "#!/bin/sh\necho \"nc: invalid option -- 'N'\" >&2\nexit 1\n";
  // A newly written file is not executable, and the search along PATH would pass over it.
  std::filesystem::permissions(nc, std::filesystem::perms::owner_all);
  auto options = WithEnv({{"MEMCACHED", mc.Address()}});
  // The directory comes first, so this nc is found before any other; the rest of the path stays
  // usable.
  options.env["PATH"] = dir.string() + ":" + std::getenv("PATH");
  auto listing = testsupport::Run({"list"}, options);
  EXPECT_EQ(listing.out, "");
  // The line gives the full path of the nc that was run, which tells an operator with several of
  // them which one is meant.
  EXPECT_EQ(LogLines(listing.err), "ERR cannot reach the cache server at " + mc.Address() +
                                       " app=dialstow nc=\"" + nc.string() +
                                       ", not OpenBSD netcat (the listing needs its -N)\"\n");
  EXPECT_EQ(listing.status, 1);
  auto item = testsupport::Run({"list", "--item", "k"}, options);
  EXPECT_EQ(item.out, "v\n");
  EXPECT_EQ(item.status, 0) << item.err;
  std::filesystem::remove_all(dir);
}

}  // namespace
