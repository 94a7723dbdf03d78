// The program's version, by flag or command, as an operator or a bug report
// asks for it. The built binary only.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/run.h"

namespace {

// The version, by flag or command: the program's own first, then one line
// per library it was built with, and success.
TEST(Version, flag_and_command_print_the_program_and_its_libraries) {
  std::ifstream lists(testsupport::SourceDir() + "/CMakeLists.txt");
  std::stringstream text;
  text << lists.rdbuf();
  std::smatch m;
  const std::string content = text.str();
  ASSERT_TRUE(std::regex_search(content, m, std::regex(R"(project\(dialstow VERSION ([0-9.]+))")));
  const std::string first = "dialstow " + m[1].str();

  auto reference = testsupport::Run({"version"});
  EXPECT_EQ(reference.status, 0);
  EXPECT_EQ(reference.err, "");
  std::istringstream lines(reference.out);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  ASSERT_GE(all.size(), 4u) << reference.out;
  EXPECT_EQ(all[0], first);
  static const std::regex library(R"([A-Za-z][A-Za-z0-9_+/ -]* [0-9][0-9A-Za-z.+:~-]*)");
  bool http = false;
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_TRUE(std::regex_match(all[i], library)) << all[i];
    http = http || all[i].rfind("libmicrohttpd ", 0) == 0;
  }
  EXPECT_TRUE(http) << reference.out;

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-v"}, {"--dbhost", "x", "--version"}}) {
    auto r = testsupport::Run(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, reference.out) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
  // Help still wins, as it does over every other flag.
  auto help = testsupport::Run({"--version", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Dialstow loads data", 0), 0u) << help.out;
}

}  // namespace
