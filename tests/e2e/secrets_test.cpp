// The database password stays inside the process: the `nc` child of `list`
// does not get it in its environment, and a process that holds it is not
// dumpable, so another process of the same user cannot read its
// environment (nor would a core file be written).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/memcached.h"
#include "support/paths.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Secrets, nc_child_gets_no_password_in_its_environment) {
  testsupport::MemcachedServer mc;
  ASSERT_TRUE(mc.Running()) << mc.Log();
  ASSERT_TRUE(mc.Set("sw:u:1001", "v"));
  const auto found = testsupport::Run({"-c", "command -v nc"}, [] {
    testsupport::RunOptions o;
    o.program = "/bin/sh";
    return o;
  }());
  ASSERT_EQ(found.status, 0);
  const std::string real_nc = found.out.substr(0, found.out.find('\n'));

  // An nc on the search path that notes its environment, then runs the real one.
  testsupport::TempDir scratch{"dialstow-secrets"};
  fs::permissions(scratch.Path(), fs::perms::all);
  const fs::path dir = scratch.Path();
  const fs::path wrapper = dir / "nc";
  std::ofstream(wrapper) << "#!/bin/sh\nenv >> '" << (dir / "nc.env").string() << "'\nexec '"
                         << real_nc << "' \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);

  testsupport::RunOptions options;
  options.env["PATH"] = dir.string() + ":" + std::getenv("PATH");
  options.env["PASSWORD"] = "s3cret-pw";
  options.env["MEMCACHED"] = mc.Address();
  auto r = testsupport::Run({"list", "--config", ""}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sw:u:1001\n");

  const std::string env = Slurp(dir / "nc.env");
  ASSERT_NE(env.find("MEMCACHED=" + mc.Address() + "\n"), std::string::npos)
      << "the wrapper ran and saw the rest of the environment:\n"
      << env;
  EXPECT_EQ(env.find("PASSWORD"), std::string::npos) << env;
  EXPECT_EQ(env.find("s3cret-pw"), std::string::npos) << env;
}

// Runs `watch` as an unprivileged user (it loops on a database login that
// fails) and tries, as that same user, to read its environment.
TEST(Secrets, process_holding_the_password_is_not_dumpable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run both processes as another user";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> flags;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"no_password", {}, {}, true},
      {"password_from_the_environment", {{"PASSWORD", "s3cret-env"}}, {}, false},
      {"password_from_the_command_line", {}, {"--password", "s3cret-flag"}, false},
  };
  const std::vector<std::string> as_nobody = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                              "--"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RunOptions options;
    options.program = "/usr/bin/setpriv";
    options.env = c.env;
    options.env["DBUSER"] = "dialstow_nobody";
    options.env["MEMCACHED"] = "127.0.0.1:1";
    std::vector<std::string> args = as_nobody;
    args.insert(args.end(), {testsupport::BinaryPath(), "watch", "--config", "", "--dbhost",
                             "127.0.0.1", "--interval", "1"});
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    testsupport::Background watch(args, options);
    // setpriv execs the program, which keeps its id; its first log line
    // (the failed database login) comes after the settings are read.
    ASSERT_TRUE(testsupport::WaitFor([&] { return !watch.Err().empty(); },
                                     std::chrono::milliseconds(10000)));
    ASSERT_TRUE(watch.Running()) << watch.Err();

    testsupport::RunOptions reader;
    reader.program = "/usr/bin/setpriv";
    std::vector<std::string> read_args = as_nobody;
    read_args.insert(read_args.end(),
                     {"/bin/cat", "/proc/" + std::to_string(watch.Pid()) + "/environ"});
    auto r = testsupport::Run(read_args, reader);
    EXPECT_EQ(r.status == 0, c.readable) << r.err;
    if (!c.readable) {
      EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
    }
  }
}

}  // namespace
