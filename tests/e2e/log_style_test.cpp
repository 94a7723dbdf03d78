// How the run log dresses its lines for where they go: coloured by default,
// plain under NO_COLOR, plain with syslog priorities when standard error is
// the journal's stream (JOURNAL_STREAM naming that very stream). The words
// of every line stay the same. The run used fails in set-up, so it needs no
// server and writes two debug lines (the settings, no configuration file)
// and an error line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

const std::vector<std::string> kArgs = {"load",     "--config",  "",     "--dbhost",
                                        "bad host", "--verbose", "debug"};

testsupport::RunResult RunWith(const std::map<std::string, std::string>& env, bool journal) {
  testsupport::RunOptions options;
  options.env = env;
  options.journal_stream = journal;
  return testsupport::Run(kArgs, options);
}

// The lines with the clock taken out (a run may cross a minute), the rest
// byte for byte, colour sequences and priorities included.
std::vector<std::string> WithoutClock(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    auto am = line.find("AM");
    auto pm = line.find("PM");
    auto at = std::min(am, pm);
    if (at == std::string::npos) {
      out.push_back(line);
      continue;
    }
    // Back to the start of the clock: the digits and the colon before AM/PM.
    auto from = at;
    while (from > 0 &&
           (std::isdigit(static_cast<unsigned char>(line[from - 1])) || line[from - 1] == ':')) {
      --from;
    }
    out.push_back(line.substr(0, from) + "<clock>" + line.substr(at + 2));
  }
  return out;
}

std::vector<std::string> Stripped(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(testsupport::StripColours(l));
  return out;
}

struct StyleCase {
  const char* name;
  std::map<std::string, std::string> env;
  bool journal;  // JOURNAL_STREAM set to the child's own standard error
  bool coloured;
  bool priorities;
};

TEST(LogStyle, lines_follow_no_color_and_the_journal) {
  auto reference = RunWith({}, false);
  ASSERT_EQ(reference.status, 1) << reference.err;
  auto coloured = WithoutClock(reference.err);
  ASSERT_EQ(coloured.size(), 3u) << reference.err;
  ASSERT_NE(reference.err.find("\x1b["), std::string::npos);
  const std::vector<std::string> levels = {"DBG", "DBG", "ERR"};
  const std::vector<std::string> priorities = {"<7>", "<7>", "<3>"};

  const std::vector<StyleCase> cases = {
      {"no_color_set", {{"NO_COLOR", "1"}}, false, false, false},
      {"no_color_any_text", {{"NO_COLOR", "no"}}, false, false, false},
      {"no_color_empty_keeps_colour", {{"NO_COLOR", ""}}, false, true, false},
      {"journal_stream_of_standard_error", {}, true, false, true},
      {"journal_and_no_color", {{"NO_COLOR", "1"}}, true, false, true},
      {"journal_stream_of_another_file", {{"JOURNAL_STREAM", "1:2"}}, false, true, false},
      {"journal_stream_unreadable", {{"JOURNAL_STREAM", "journal"}}, false, true, false},
      {"journal_stream_empty", {{"JOURNAL_STREAM", ""}}, false, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = RunWith(tc.env, tc.journal);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    auto lines = WithoutClock(r.err);
    ASSERT_EQ(lines.size(), coloured.size()) << r.err;
    EXPECT_EQ(r.err.find('\x1b') != std::string::npos, tc.coloured) << r.err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string want = tc.coloured ? coloured[i] : Stripped(coloured)[i];
      if (tc.priorities) want = priorities[i] + want;
      EXPECT_EQ(lines[i], want);
      EXPECT_NE(testsupport::StripColours(lines[i]).find(" " + levels[i] + " "), std::string::npos)
          << lines[i];
    }
  }
}

// The errors that end a run before its log begins come from the command
// line's parser; under the journal they need the error priority like every
// other error line, on each of their lines, with the words unchanged.
TEST(LogStyle, start_up_errors_carry_the_error_priority_under_the_journal) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"unknown_command", {"lod"}, {}},
      {"unknown_flag_with_usage", {"load", "--interval", "5"}, {}},
      {"flag_value_that_does_not_convert", {"watch", "--maxage", "ten"}, {}},
      {"setting_from_environment", {"load", "--config", ""}, {{"INTERVAL", "ten"}}},
      {"named_file_missing", {"load", "--config", "/nonexistent/dialstow.yaml"}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::RunOptions plain;
    plain.env = tc.env;
    auto reference = testsupport::Run(tc.args, plain);
    ASSERT_EQ(reference.err.rfind("Error: ", 0), 0u) << reference.err;
    testsupport::RunOptions journal = plain;
    journal.journal_stream = true;
    auto r = testsupport::Run(tc.args, journal);
    EXPECT_EQ(r.status, reference.status);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, reference.out);
    std::istringstream want(reference.err);
    std::string expected;
    for (std::string line; std::getline(want, line);) expected += "<3>" + line + "\n";
    EXPECT_EQ(r.err, expected);
  }
}

}  // namespace
