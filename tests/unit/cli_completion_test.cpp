// The completion scripts run in the real shells: bash always, zsh, fish and
// PowerShell where they are installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/temp_dir.h"
#include "unit/cli_tree.h"

namespace {

namespace fs = std::filesystem;

std::string Script(const std::string& shell) {
  clitest::DialstowTree tree;
  const clitest::Outcome outcome = tree.Run({"completion", shell});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  return outcome.out;
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct CompletionCase {
  std::vector<std::string> words;  // the last one is the word at the cursor
  std::string offered;             // the candidates, blank-separated, in order
};

// Cases every script must answer the same way (zsh and fish sort what
// they offer; the lists below are already sorted).
const std::vector<CompletionCase>& Cases() {
  static const std::vector<CompletionCase> cases = {
      {{"dialstow", "l"}, "list load"},
      {{"dialstow", "load", "--d"}, "--database --dbca --dbhost --dbport --dbtls --dbuser"},
      {{"dialstow", ""}, "completion help list load version watch"},
      {{"dialstow", "w"}, "watch"},
      {{"dialstow", "--v"}, "--verbose --version"},
      {{"dialstow", "watch", "--m"}, "--maxage --memcached --metrics"},
      // "load" is the value of --dbhost, so the command is still to come.
      {{"dialstow", "--dbhost", "load", ""}, "completion help list load version watch"},
      {{"dialstow", "-c", "f", "watch", "--i"}, "--interval"},
      {{"dialstow", "watch", "-h", "--r"}, "--reload"},
      {{"dialstow", "list", "--f"}, "--filter"},
      // Flags of other commands are not offered.
      {{"dialstow", "load", "--f"}, ""},
      {{"dialstow", "load", "--i"}, ""},
      {{"dialstow", "list", "--m"}, "--memcached"},
      {{"dialstow", "completion", ""}, "bash fish powershell zsh"},
      {{"dialstow", "help", "w"}, "watch"},
      // At a flag's value no command or flag is offered: the values of a
      // flag that has a fixed set of them, else nothing (the shell's own
      // completion, file names).
      {{"dialstow", "list", "--filter", ""}, ""},
      {{"dialstow", "load", "-c", ""}, ""},
      {{"dialstow", "load", "--verbose", ""}, "debug info"},
      {{"dialstow", "--verbose", "d"}, "debug"},
      {{"dialstow", "watch", "--dbtls", ""}, "off required verify"},
      {{"dialstow", "watch", "--changes", ""}, "binlog poll"},
      {{"dialstow", "list", "--dbtls", "r"}, "required"},
      {{"dialstow", "load", "--dbca", ""}, ""},
      // The value given, the command is still to come.
      {{"dialstow", "--verbose", "debug", "l"}, "list load"},
      // After "--" only arguments follow.
      {{"dialstow", "load", "--", "-"}, ""},
  };
  return cases;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return lines;
}

void ExpectOffers(const testsupport::RunResult& result, const std::vector<CompletionCase>& cases) {
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_EQ(lines.size(), cases.size()) << result.out << result.err;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i], cases[i].offered) << ::testing::PrintToString(cases[i].words);
  }
}

testsupport::RunResult RunShell(const std::string& program, const std::vector<std::string>& args) {
  testsupport::RunOptions options;
  options.program = program;
  std::vector<std::string> argv = args;
  return testsupport::Run(argv, options);
}

TEST(CliCompletion, bash_script_completes_commands_and_flags_without_bash_completion) {
  testsupport::TempDir scratch{"cli_completion"};
  ASSERT_FALSE(scratch.Path().empty());
  const fs::path script = scratch.Write("dialstow.bash", Script("bash"));

  std::vector<CompletionCase> cases = Cases();
  // bash sees "--dbhost=x" as three words when "=" breaks words.
  cases.push_back({{"dialstow", "--dbhost", "=", "x", "l"}, "list load"});
  cases.push_back({{"dialstow", "--dbhost", "="}, ""});
  cases.push_back({{"dialstow", "load", ""}, ""});

  std::string driver = R"(set -u
if declare -F _init_completion >/dev/null; then echo "bash-completion is loaded" >&2; exit 3; fi
source "$1"
binding=$(complete -p dialstow) || exit 4
fn=${binding##* -F }
fn=${fn%% *}
t() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$fn" dialstow "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  echo "${COMPREPLY[*]}"
}
)";
  for (const CompletionCase& c : cases) {
    driver += "t";
    for (const std::string& word : c.words) driver += " " + ShellQuote(word);
    driver += "\n";
  }
  const fs::path driver_file = scratch.Write("driver.bash", driver);
  ExpectOffers(
      RunShell("/bin/bash", {"--norc", "--noprofile", driver_file.string(), script.string()}),
      cases);
}

TEST(CliCompletion, zsh_script_completes_commands_and_flags) {
  if (!fs::exists("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  testsupport::TempDir scratch{"cli_completion"};
  ASSERT_FALSE(scratch.Path().empty());
  const fs::path script = scratch.Write("_dialstow", Script("zsh"));
  // Outside an interactive shell the completion system's own functions are
  // replaced by ones that print what would be offered.
  std::string driver = R"(compdef() { :; }
_default() { }
compadd() {
  [[ $1 == -- ]] && shift
  local w
  local -a hits
  for w in "$@"; do [[ $w == ${words[CURRENT]}* ]] && hits+=($w); done
  print -rn -- "${(j: :)${(o)hits}}"
}
source "$1"
t() {
  words=("$@")
  CURRENT=${#words}
  _dialstow
  print
}
)";
  for (const CompletionCase& c : Cases()) {
    driver += "t";
    for (const std::string& word : c.words) driver += " " + ShellQuote(word);
    driver += "\n";
  }
  const fs::path driver_file = scratch.Write("driver.zsh", driver);
  ExpectOffers(RunShell("/usr/bin/zsh", {"-f", driver_file.string(), script.string()}), Cases());
}

TEST(CliCompletion, fish_script_completes_commands_and_flags) {
  if (!fs::exists("/usr/bin/fish")) GTEST_SKIP() << "fish is not installed";
  testsupport::TempDir scratch{"cli_completion"};
  ASSERT_FALSE(scratch.Path().empty());
  const fs::path script = scratch.Write("dialstow.fish", Script("fish"));
  std::string driver = "source $argv[1]\n";
  for (const CompletionCase& c : Cases()) {
    std::string line;
    for (std::size_t i = 0; i < c.words.size(); ++i) line += (i > 0 ? " " : "") + c.words[i];
    // fish prints "candidate<TAB>description" lines; keep the candidates.
    driver += "echo (complete -C" + ShellQuote(line) + " | string replace -r '\\t.*' '' | sort)\n";
  }
  const fs::path driver_file = scratch.Write("driver.fish", driver);
  testsupport::RunResult result =
      RunShell("/usr/bin/fish", {"--no-config", driver_file.string(), script.string()});
  ExpectOffers(result, Cases());
}

TEST(CliCompletion, powershell_script_completes_commands_and_flags) {
  std::string pwsh;
  for (const char* candidate :
       {"/usr/bin/pwsh", "/usr/local/bin/pwsh", "/opt/microsoft/powershell/7/pwsh"}) {
    if (fs::exists(candidate)) pwsh = candidate;
  }
  if (pwsh.empty()) GTEST_SKIP() << "PowerShell is not installed";
  testsupport::TempDir scratch{"cli_completion"};
  ASSERT_FALSE(scratch.Path().empty());
  const fs::path script = scratch.Write("dialstow.ps1", Script("powershell"));
  std::string driver = ". '" + script.string() + "'\n";
  for (const CompletionCase& c : Cases()) {
    std::string line;
    for (std::size_t i = 0; i < c.words.size(); ++i) line += (i > 0 ? " " : "") + c.words[i];
    std::string quoted;
    for (const char ch : line) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
    driver += "$r = TabExpansion2 -inputScript '" + quoted + "' -cursorColumn " +
              std::to_string(line.size()) +
              "; (@($r.CompletionMatches | ForEach-Object { $_.CompletionText } | Sort-Object "
              "-CaseSensitive) -join ' ')\n";
  }
  const fs::path driver_file = scratch.Write("driver.ps1", driver);
  ExpectOffers(RunShell(pwsh, {"-NoProfile", "-NonInteractive", "-File", driver_file.string()}),
               Cases());
}

}  // namespace
