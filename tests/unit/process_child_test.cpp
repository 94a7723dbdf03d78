// Child processes started without a shell, with pipes to their input and
// output: arguments, exit status, a program that cannot start, whole writes,
// broken pipes, and the pipes kept to the child they belong to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/child.h"
#include "platform/process/confine.h"

namespace {

using platform::process::Child;
using platform::process::LineReader;

struct Output {
  std::vector<std::string> lines;
  std::string failure;
};

Output ReadAll(const Child& child) {
  Output out;
  LineReader reader(child.OutputFd());
  for (;;) {
    auto next = reader.Next();
    if (!next) {
      out.failure = next.error().text;
      return out;
    }
    if (!*next) return out;
    out.lines.push_back(**next);
  }
}

// True when fd becomes readable or hung up within the time (a guard against
// a hang, not a speed check).
bool ReadableWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

TEST(Child, input_reaches_child_and_output_comes_back) {
  auto child = Child::Start("cat", {});
  ASSERT_TRUE(child.has_value()) << child.error().text;
  EXPECT_EQ(child->StartFailure(), "");
  ASSERT_TRUE(child->Write("stats slabs\n").has_value());
  ASSERT_TRUE(child->Write("b\r\nlast").has_value());
  child->CloseInput();
  Output out = ReadAll(*child);
  EXPECT_EQ(out.failure, "");
  EXPECT_EQ(out.lines, (std::vector<std::string>{"stats slabs", "b", "last"}));
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(child->Wait(), 0) << "a second wait gives the same status";
}

TEST(Child, arguments_reach_program_without_a_shell) {
  auto child = Child::Start("printf", {"%s\\n", "a b", "$HOME", "*", "x;y", ""});
  ASSERT_TRUE(child.has_value()) << child.error().text;
  Output out = ReadAll(*child);
  EXPECT_EQ(out.lines, (std::vector<std::string>{"a b", "$HOME", "*", "x;y", ""}));
  EXPECT_EQ(child->Wait(), 0);
}

struct StatusCase {
  std::string what;
  std::string file;
  std::vector<std::string> args;
  int status;
  bool starts;
};

TEST(Child, exit_status_of_each_kind_of_end) {
  const std::string not_executable =
      ::testing::TempDir() + "/not_executable_" + std::to_string(::getpid());
  { std::ofstream(not_executable) << "#!/bin/sh\necho should not run\n"; }
  ::chmod(not_executable.c_str(), 0644);
  const std::vector<StatusCase> cases = {
      {"success", "true", {}, 0, true},
      {"failure", "false", {}, 1, true},
      {"chosen status", "sh", {"-c", "exit 3"}, 3, true},
      {"ended by a signal", "sh", {"-c", "kill -TERM $$"}, 128 + SIGTERM, true},
      {"not on the search path",
       "dialstow-no-such-program",
       {"-N", "127.0.0.1", "11212"},
       127,
       false},
      {"missing absolute path", "/nonexistent/nc", {}, 127, false},
      {"not executable", not_executable, {}, 127, false},
      {"a directory", "/tmp", {}, 127, false},
  };
  for (const auto& c : cases) {
    auto child = Child::Start(c.file, c.args);
    ASSERT_TRUE(child.has_value()) << c.what << ": " << child.error().text;
    EXPECT_EQ(child->StartFailure().empty(), c.starts) << c.what << ": " << child->StartFailure();
    if (!c.starts) {
      EXPECT_EQ(child->StartFailure().rfind("cannot start " + c.file + ": ", 0), 0u)
          << child->StartFailure();
    }
    // The output of a program that could not start ends at once.
    ASSERT_TRUE(ReadableWithin(child->OutputFd(), 10000)) << c.what << ": output did not end";
    Output out = ReadAll(*child);
    EXPECT_TRUE(out.lines.empty()) << c.what;
    EXPECT_EQ(out.failure, "") << c.what;
    EXPECT_EQ(child->Wait(), c.status) << c.what;
  }
  ::unlink(not_executable.c_str());
}

TEST(Child, missing_program_start_failure_names_the_reason) {
  auto child = Child::Start("dialstow-no-such-program", {});
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->StartFailure(),
            "cannot start dialstow-no-such-program: No such file or directory");
  // Writing to it is a failure, not a SIGPIPE that ends this process.
  auto written = child->Write("stats slabs\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text, "write to child: Broken pipe");
  EXPECT_EQ(written.error().kind, platform::ErrorKind::Closed);
}

TEST(Child, every_byte_of_a_large_input_is_written) {
  auto child = Child::Start("wc", {"-c"});
  ASSERT_TRUE(child.has_value()) << child.error().text;
  std::string data(8 * 1024 * 1024 + 17, 'q');
  ASSERT_TRUE(child->Write(data).has_value());
  child->CloseInput();
  Output out = ReadAll(*child);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], std::to_string(data.size()));
  EXPECT_EQ(child->Wait(), 0);
}

TEST(Child, large_output_is_read_whole) {
  auto child = Child::Start("seq", {"1", "1000000"});  // about 6.9 MB
  ASSERT_TRUE(child.has_value()) << child.error().text;
  child->CloseInput();
  Output out = ReadAll(*child);
  EXPECT_EQ(out.failure, "");
  ASSERT_EQ(out.lines.size(), 1000000u);
  bool in_order = true;
  for (std::size_t i = 0; i < out.lines.size() && in_order; ++i) {
    in_order = out.lines[i] == std::to_string(i + 1);
  }
  EXPECT_TRUE(in_order);
  EXPECT_EQ(child->Wait(), 0);
}

bool SigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool SigpipeBlocked() {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

TEST(Child, write_to_child_that_left_fails_without_sigpipe) {
  auto child = Child::Start("true", {});
  ASSERT_TRUE(child.has_value()) << child.error().text;
  Output out = ReadAll(*child);  // ends when the child has closed its output
  ASSERT_TRUE(out.lines.empty());
  std::string data(1 << 20, 'z');
  auto written = child->Write(data);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text, "write to child: Broken pipe");
  EXPECT_EQ(written.error().kind, platform::ErrorKind::Closed);
  EXPECT_FALSE(SigpipePending()) << "the SIGPIPE our write raised must be taken back";
  EXPECT_FALSE(SigpipeBlocked()) << "the signal mask must be restored";
  EXPECT_EQ(child->Wait(), 0);
  auto after_close = child->Write("x");
  EXPECT_FALSE(after_close.has_value());
}

TEST(Child, child_standard_error_goes_to_null_device) {
  const std::string path = ::testing::TempDir() + "/child_stderr_" + std::to_string(::getpid());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  auto child = Child::Start("sh", {"-c", "echo complaint >&2; echo out"});
  Output out;
  int status = -1;
  if (child) {
    out = ReadAll(*child);
    status = child->Wait();
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path);
  std::stringstream captured;
  captured << in.rdbuf();
  ::unlink(path.c_str());
  ASSERT_TRUE(child.has_value()) << child.error().text;
  EXPECT_EQ(out.lines, std::vector<std::string>{"out"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(captured.str(), "");
}

TEST(Child, sibling_does_not_inherit_input_pipe) {
  auto first = Child::Start("cat", {});
  ASSERT_TRUE(first.has_value()) << first.error().text;
  auto second = Child::Start("cat", {});
  ASSERT_TRUE(second.has_value()) << second.error().text;
  ASSERT_TRUE(first->Write("one\n").has_value());
  first->CloseInput();
  // Had the second child kept a copy of the first one's input, the first
  // would never see the end of its input, and its output would never end.
  ASSERT_TRUE(ReadableWithin(first->OutputFd(), 10000));
  Output out = ReadAll(*first);
  EXPECT_EQ(out.lines, std::vector<std::string>{"one"});
  EXPECT_EQ(first->Wait(), 0);
  second->CloseInput();
  EXPECT_TRUE(ReadAll(*second).lines.empty());
  EXPECT_EQ(second->Wait(), 0);
}

TEST(Child, works_with_standard_streams_closed) {
  // A process started with its standard streams closed gets pipe ends
  // numbered 0 to 2; they must still end up as the child's input and output.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    auto child = Child::Start("cat", {});
    if (!child || !child->Write("through\n")) ::_exit(2);
    child->CloseInput();
    Output out = ReadAll(*child);
    int status = child->Wait();
    ::_exit(out.lines == std::vector<std::string>{"through"} && status == 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Child, wait_closes_input_so_a_reading_child_ends) {
  auto child = Child::Start("cat", {});
  ASSERT_TRUE(child.has_value()) << child.error().text;
  EXPECT_EQ(child->Wait(), 0);
}

TEST(Child, moved_child_keeps_its_pipes) {
  auto started = Child::Start("cat", {});
  ASSERT_TRUE(started.has_value()) << started.error().text;
  Child child = std::move(*started);
  ASSERT_TRUE(child.Write("moved\n").has_value());
  child.CloseInput();
  EXPECT_EQ(ReadAll(child).lines, std::vector<std::string>{"moved"});
  auto other = Child::Start("true", {});
  ASSERT_TRUE(other.has_value());
  child = std::move(*other);  // the first child is reaped here
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace

namespace {

TEST(Child, withheld_variables_do_not_reach_the_child) {
  // A name that only this test uses, so that withholding it for the rest of
  // the test program changes nothing else.
  ASSERT_EQ(::setenv("DIALSTOW_TEST_SECRET", "s3cret", 1), 0);
  ASSERT_EQ(::setenv("DIALSTOW_TEST_SECRET_NOT", "kept", 1), 0);
  ASSERT_EQ(::setenv("DIALSTOW_TEST_SHOWN", "shown", 1), 0);
  platform::process::WithholdFromChildren("DIALSTOW_TEST_SECRET");
  auto child = Child::Start("env", {});
  ASSERT_TRUE(child.has_value()) << child.error().text;
  Output out = ReadAll(*child);
  EXPECT_EQ(child->Wait(), 0);
  bool shown = false, kept = false;
  for (const auto& line : out.lines) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    shown = shown || line == "DIALSTOW_TEST_SHOWN=shown";
    // Only the exact name is withheld, not every name it begins.
    kept = kept || line == "DIALSTOW_TEST_SECRET_NOT=kept";
  }
  EXPECT_TRUE(shown) << "the rest of the environment is passed on";
  EXPECT_TRUE(kept);
  // This process keeps its own copy.
  EXPECT_STREQ(::getenv("DIALSTOW_TEST_SECRET"), "s3cret");
  ::unsetenv("DIALSTOW_TEST_SECRET");
  ::unsetenv("DIALSTOW_TEST_SECRET_NOT");
  ::unsetenv("DIALSTOW_TEST_SHOWN");
}

}  // namespace
