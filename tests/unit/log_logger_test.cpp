// The logger: threshold, context, the inert event, and the real path to
// standard error (whole lines under concurrency, colours in a file, the
// notice when a write fails).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "support/log_capture.h"
#include "support/run.h"

// From log_allocation_counter.cpp: counts operator new calls of this thread.
void StartCountingAllocations();
// Gives the count gathered since StartCountingAllocations. Only the calling thread is counted, so
// the code being measured must run on that same thread.
int StopCountingAllocations();

namespace {

namespace log = platform::log;
using log::Level;

// SetUp puts app=dialstow into the context, which is why expected lines end in or contain that
// field. Tests that log at debug without setting a threshold rely on starting with one that lets
// debug through, even though the first test leaves it at Panic.
class Logger : public ::testing::Test {
 protected:
  void SetUp() override { log::AddContext("app", std::string("dialstow")); }
  testsupport::LogCapture capture_;
};

// The line without colours and without its time part.
std::string AfterTime(const std::string& line) {
  std::string plain = testsupport::StripColours(line);
  // The time text has no blank in it, so the first blank ends it: "3:04PM ERR x\n" becomes "ERR
  // x\n". The newline stays, so expected strings must carry it too.
  auto blank = plain.find(' ');
  return blank == std::string::npos ? plain : plain.substr(blank + 1);
}

log::Event At(Level level) { return log::Event(level); }

// Tries all 49 pairs of threshold and level. The rule compares the enum's numbers, so the levels
// must stay numbered in order of severity: with threshold Warn, Error passes and Info does not.
// The loop also carries on after Fatal and Panic events, so writing one must not end the process.
TEST_F(Logger, event_below_threshold_never_reaches_the_sink) {
  const std::vector<Level> levels = {Level::Trace, Level::Debug, Level::Info, Level::Warn,
                                     Level::Error, Level::Fatal, Level::Panic};
  for (Level threshold : levels) {
    for (Level level : levels) {
      log::SetThreshold(threshold);
      // Emptied for each pair, so that the size below is 0 or 1 for this event alone.
      capture_.Clear();
      log::Event e = At(level);
      bool passes = static_cast<int>(level) >= static_cast<int>(threshold);
      EXPECT_EQ(e.Enabled(), passes);
      e.Str("k", "v").Msg("m");
      EXPECT_EQ(capture_.Lines().size(), passes ? 1u : 0u)
          << "threshold " << static_cast<int>(threshold) << " level " << static_cast<int>(level);
    }
  }
}

TEST_F(Logger, threshold_info_drops_debug_keeps_error) {
  log::SetThreshold(Level::Info);
  EXPECT_EQ(log::Threshold(), Level::Info);
  log::Debug().Str("query", "call load_userinfo").Msg("query");
  log::Trace().Msg("trace");
  log::Error().Msg("memcached port is not specified ");
  log::Warn().Msg("warned");
  log::Info().Msg("informed");
  ASSERT_EQ(capture_.Lines().size(), 3u);
  // The message ends in a blank of its own and the separator adds another, hence two blanks before
  // app.
  EXPECT_EQ(AfterTime(capture_.Lines()[0]), "ERR memcached port is not specified  app=dialstow\n");
  EXPECT_EQ(AfterTime(capture_.Lines()[1]), "WRN warned app=dialstow\n");
  EXPECT_EQ(AfterTime(capture_.Lines()[2]), "INF informed app=dialstow\n");
}

TEST_F(Logger, inert_event_allocates_nothing) {
  // Built before counting starts, and too long for a string's inner buffer, so any copy the logger
  // made of it would show up as an allocation.
  const std::string long_text(200, 'x');
  // Both runs use this one statement, so the threshold is the only thing that differs between the
  // zero and the non-zero count.
  auto run = [&] {
    StartCountingAllocations();
    log::Debug()
        .Str("query_with_a_name_longer_than_small_strings", long_text)
        .Int("count", 5)
        .Float("secs", 1.5)
        .Bool("cacheLoaded", true)
        .Msg(long_text);
    return StopCountingAllocations();
  };
  log::SetThreshold(Level::Info);
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(capture_.Lines().empty());
  // The same event let through does allocate: the counter sees allocations.
  log::SetThreshold(Level::Debug);
  EXPECT_GT(run(), 0);
  EXPECT_EQ(capture_.Lines().size(), 1u);
}

TEST_F(Logger, fields_of_all_kinds_and_context_reach_the_line) {
  log::Debug()
      .Str("query", "call load_userinfo")
      .Int("count", -7)
      .Float("secs", 0.000512)
      .Bool("cacheLoaded", false)
      .Msg("query");
  ASSERT_EQ(capture_.Lines().size(), 1u);
  // Fields come out sorted by name with the context among them, not in the order they were added.
  // The query value is quoted, while the number and bool values stand bare.
  EXPECT_EQ(AfterTime(capture_.Lines()[0]),
            "DBG query app=dialstow cacheLoaded=false count=-7 query=\"call load_userinfo\" "
            "secs=0.000512\n");
}

TEST_F(Logger, spent_or_moved_from_event_writes_nothing_more) {
  log::Event e = log::Debug();
  // The right to write the line goes over to the new event; the old one is left inert, and the new
  // one is spent after its first Msg.
  log::Event moved = std::move(e);
  e.Msg("from the moved-from event");  // NOLINT(bugprone-use-after-move): the point
  moved.Msg("once");
  moved.Msg("twice");
  ASSERT_EQ(capture_.Lines().size(), 1u);
  EXPECT_EQ(AfterTime(capture_.Lines()[0]), "DBG once app=dialstow\n");
}

TEST_F(Logger, reset_removes_context) {
  log::Reset();
  // Listening is renewed after Reset and before the event, so that the bare line lands in the
  // capture.
  capture_.Listen();
  log::Debug().Msg("bare");
  ASSERT_EQ(capture_.Lines().size(), 1u);
  EXPECT_EQ(AfterTime(capture_.Lines()[0]), "DBG bare\n");
}

std::string ClockText(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%I:%M%p", &local);
  std::string s = buf;
  return s[0] == '0' ? s.substr(1) : s;
}

TEST_F(Logger, time_is_local_wall_clock_when_message_is_given) {
  std::time_t before = std::time(nullptr);
  log::Debug().Msg("now");
  std::time_t after = std::time(nullptr);
  ASSERT_EQ(capture_.Lines().size(), 1u);
  const std::string line = capture_.Lines()[0];
  bool matched = false;
  // The minute may turn between the two clock readings, so the text of each second from before to
  // after is accepted. rfind with position 0 tests for a prefix only.
  for (std::time_t t = before; t <= after; ++t) {
    matched = matched || line.rfind("\x1b[90m" + ClockText(t) + "\x1b[0m ", 0) == 0;
  }
  EXPECT_TRUE(matched) << line;
}

// Points standard error at another descriptor for the life of the object.
class StderrTo {
 public:
  // Keeps a duplicate of the present standard error before dup2 replaces it. The descriptor passed
  // in stays the caller's to close.
  explicit StderrTo(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
  ~StderrTo() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  StderrTo(const StderrTo&) = delete;
  StderrTo& operator=(const StderrTo&) = delete;

 private:
  int saved_;
};

std::string ScratchFile(const std::string& tag) {
  // The tag keeps tests of one process apart, the process id keeps test programs running at the
  // same time apart.
  return ::testing::TempDir() + "/log_" + tag + "_" + std::to_string(::getpid());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(Logger, stderr_file_receives_colour_sequences) {
  // Without a sink the logger takes its real path to standard error instead of the capture.
  log::SetSink(nullptr);
  const std::string path = ScratchFile("colour");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    StderrTo redirect(fd);
    log::Error().Msg("memcached port is not specified ");
    log::Debug().Str("filter", "").Msg("list keys");
  }
  ::close(fd);
  std::string text = ReadFile(path);
  ::unlink(path.c_str());
  auto first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos) << text;
  std::string first = text.substr(0, first_end + 1);
  std::string second = text.substr(first_end + 1);
  EXPECT_EQ(first.substr(0, 5), "\x1b[90m");
  // The time changes from run to run, so the search starts at the reset that closes it. ERR is
  // bold and red and so has two resets; DBG below has one colour and one reset.
  EXPECT_NE(first.find("\x1b[0m \x1b[1m\x1b[31mERR\x1b[0m\x1b[0m memcached port is not specified  "
                       "\x1b[36mapp=\x1b[0mdialstow\n"),
            std::string::npos)
      << first;
  EXPECT_NE(second.find("\x1b[0m \x1b[33mDBG\x1b[0m list keys \x1b[36mapp=\x1b[0mdialstow "
                        "\x1b[36mfilter=\x1b[0m\n"),
            std::string::npos)
      << second;
}

TEST_F(Logger, concurrent_lines_through_stderr_are_never_mixed) {
  log::SetSink(nullptr);
  const std::string path = ScratchFile("threads");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  // Payloads up to 6000 bytes: larger than one atomic pipe write.
  auto payload = [](int t, int n) {
    // The length runs from 0 to 6000 with n % 7 and the letter names the thread: t=1, n=8 gives
    // 1000 times 'b'. A piece of another thread's line would show as a wrong letter or length.
    return std::string(static_cast<std::size_t>(n % 7) * 1000, static_cast<char>('a' + t));
  };
  {
    StderrTo redirect(fd);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &payload] {
        for (int n = 0; n < kLines; ++n) {
          log::Debug()
              .Int("thread", t)
              .Int("seq", n)
              .Msg("t" + std::to_string(t) + " " + payload(t, n));
        }
      });
    }
    // Every thread must be done before the redirect ends, or late lines would go to the restored
    // standard error. Destroying an unjoined thread would also terminate the program.
    for (auto& th : threads) th.join();
  }
  ::close(fd);
  std::string text = ReadFile(path);
  ::unlink(path.c_str());

  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines, 0));
  std::istringstream in(text);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    std::string rest = AfterTime(line + "\n");
    int t = -1, n = -1;
    // Searched from the end, because the fields follow the message. The offsets 8 and 5 below are
    // the lengths of " thread=" and " seq=".
    auto seq = rest.rfind(" seq=");
    auto thr = rest.rfind(" thread=");
    ASSERT_TRUE(seq != std::string::npos && thr != std::string::npos) << line.substr(0, 200);
    t = std::atoi(rest.c_str() + thr + 8);
    n = std::atoi(rest.c_str() + seq + 5);
    // Must hold before the numbers are used as indexes into seen.
    ASSERT_TRUE(t >= 0 && t < kThreads && n >= 0 && n < kLines) << line.substr(0, 200);
    EXPECT_EQ(rest, "DBG t" + std::to_string(t) + " " + payload(t, n) + " app=dialstow seq=" +
                        std::to_string(n) + " thread=" + std::to_string(t) + "\n");
    ++seen[static_cast<std::size_t>(t)][static_cast<std::size_t>(n)];
  }
  // 4 * 400 = 1600 lines. Together with the check that each pair was seen exactly once, this rules
  // out lost and doubled lines.
  EXPECT_EQ(count, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) {
    for (int n = 0; n < kLines; ++n) {
      EXPECT_EQ(seen[static_cast<std::size_t>(t)][static_cast<std::size_t>(n)], 1) << t << "/" << n;
    }
  }
}

TEST_F(Logger, failed_write_gives_one_notice_and_loses_the_event) {
  log::SetSink(nullptr);
  // A datagram socket refuses a line larger than its send buffer as a whole
  // ("Message too long") yet takes the short notice: the only way to see the
  // notice arrive where the line could not.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  int small = 4096;
  ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  {
    StderrTo redirect(pair[0]);
    log::Error().Msg(std::string(100000, 'x'));
    log::Error().Msg("after");  // the caller carries on
  }
  std::vector<std::string> received;
  char buf[200000];
  // All writes are over by now, so the first receive that would block means the queue is empty.
  // Each datagram is one write, so the entries match the logger's writes one to one.
  for (;;) {
    ssize_t n = ::recv(pair[1], buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) break;
    received.emplace_back(buf, static_cast<std::size_t>(n));
  }
  ::close(pair[0]);
  ::close(pair[1]);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], "log: could not write a line: Message too long\n");
  EXPECT_EQ(AfterTime(received[1]), "ERR after app=dialstow\n");
}

struct BrokenStderr {
  std::string what;
  int (*prepare)();  // makes standard error unusable in the child; -1 on failure
};

TEST_F(Logger, unwritable_stderr_does_not_stop_the_caller) {
  log::SetSink(nullptr);
  const std::vector<BrokenStderr> cases = {
      {"closed", [] { return ::close(STDERR_FILENO); }},
      {"full device",
       [] {
         int fd = ::open("/dev/full", O_WRONLY);
         return fd < 0 ? -1 : ::dup2(fd, STDERR_FILENO);
       }},
  };
  for (const auto& c : cases) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Status 2 tells a failed preparation from a logger that ended the process. _exit leaves
      // without running the exit handlers inherited from the test program.
      if (c.prepare() < 0) ::_exit(2);
      log::Error().Msg("lost");
      log::Error().Msg("lost too");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only if the child exited by itself, so a death by signal is
    // ruled out first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << " status " << status;
  }
}

}  // namespace
