// Exchanges with the real memcached through the real nc, the way the key
// listing holds them: commands written, input closed, then replies read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/process/child.h"

namespace {

using platform::process::Child;
using platform::process::LineReader;

const std::string kSocket = "/tmp/dialstow-services/memcached.sock";

// The status stays -1 when the child could not be started, and an empty failure means that no step
// reported an error.
struct Exchange {
  std::vector<std::string> lines;
  std::string failure;
  int status = -1;
};

// Input is closed before the first read because `-N` makes nc shut down its sending side at end of
// input; the server then hangs up and the read loop can end. A failed write does not return early:
// replies are still drained and the child is waited for, and a later read error replaces the
// write's text.
Exchange Talk(const std::vector<std::string>& args, const std::string& commands) {
  Exchange ex;
  auto child = Child::Start("nc", args);
  if (!child) {
    ex.failure = child.error().text;
    return ex;
  }
  if (auto st = child->Write(commands); !st) ex.failure = st.error().text;
  child->CloseInput();
  LineReader reader(child->OutputFd());
  for (;;) {
    auto next = reader.Next();
    if (!next) {
      ex.failure = next.error().text;
      break;
    }
    // Two layers: a missing result is a read error, while a result holding an empty optional is
    // the end of output.
    if (!*next) break;
    ex.lines.push_back(**next);
  }
  ex.status = child->Wait();
  return ex;
}

struct Route {
  std::string what;
  std::vector<std::string> args;
};

std::vector<Route> Routes() {
  return {{"tcp", {"-N", "127.0.0.1", "11212"}}, {"unix socket", {"-N", "-U", kSocket}}};
}

TEST(NcExchange, version_reply_without_carriage_return) {
  for (const auto& route : Routes()) {
    Exchange ex = Talk(route.args, "version\n");
    EXPECT_EQ(ex.failure, "") << route.what;
    ASSERT_EQ(ex.lines.size(), 1u)
        << route.what << " (is memcached running? scripts/services start)";
    EXPECT_EQ(ex.lines[0].rfind("VERSION ", 0), 0u) << ex.lines[0];
    // The server ends its lines with "\r\n", so this holds only if the reader drops the carriage
    // return too.
    EXPECT_EQ(ex.lines[0].find('\r'), std::string::npos) << route.what;
    EXPECT_EQ(ex.status, 0) << route.what;
  }
}

TEST(NcExchange, several_commands_then_replies_in_order) {
  // The process id keeps parallel runs off each other's key.
  const std::string key = "process_test_" + std::to_string(::getpid());
  for (const auto& route : Routes()) {
    // In "0 60 5" the flags are 0, the item expires after 60 seconds and the value is 5 bytes
    // long, "ab cd".
    Exchange ex =
        Talk(route.args, "set " + key + " 0 60 5\r\nab cd\r\nget " + key + "\r\nstats slabs\r\n");
    EXPECT_EQ(ex.failure, "") << route.what;
    // Guards the fixed indexes 0 to 3 below and leaves at least one line for the slab statistics.
    ASSERT_GE(ex.lines.size(), 5u) << route.what;
    EXPECT_EQ(ex.lines[0], "STORED");
    EXPECT_EQ(ex.lines[1], "VALUE " + key + " 0 5");
    EXPECT_EQ(ex.lines[2], "ab cd");
    EXPECT_EQ(ex.lines[3], "END");
    bool slab_line = false;
    for (std::size_t i = 4; i < ex.lines.size(); ++i) {
      slab_line = slab_line || ex.lines[i].rfind("STAT 1:", 0) == 0 ||
                  ex.lines[i].rfind("STAT active_slabs", 0) == 0;
    }
    EXPECT_TRUE(slab_line) << route.what;
    EXPECT_EQ(ex.lines.back(), "END") << route.what;
  }
  Talk({"-N", "127.0.0.1", "11212"}, "delete " + key + "\r\n");
}

TEST(NcExchange, unreachable_server_gives_empty_output) {
  // Port 1 on loopback: nothing listens, nc complains on the null device.
  Exchange ex = Talk({"-N", "127.0.0.1", "1"}, "stats slabs\n");
  // nc may give up on the refused connection before the commands reach it;
  // the write then meets a closed pipe, which must stay the only failure.
  EXPECT_TRUE(ex.failure.empty() || ex.failure == "write to child: Broken pipe") << ex.failure;
  EXPECT_TRUE(ex.lines.empty());
  EXPECT_NE(ex.status, 0);
}

TEST(NcExchange, nc_missing_from_search_path_ends_output_at_once) {
  const char* old_path = ::getenv("PATH");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", "/nonexistent", 1);
  auto child = Child::Start("nc", {"-N", "127.0.0.1", "11212"});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  // Start succeeds even though nc cannot be found; the reason is reported here instead.
  EXPECT_NE(child->StartFailure(), "");
  child->Write("stats slabs\n");
  child->CloseInput();
  LineReader reader(child->OutputFd());
  auto next = reader.Next();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, std::nullopt);
  // 127 is the shell's customary status for a command not found.
  EXPECT_EQ(child->Wait(), 127);
}

}  // namespace
