// Splitting a child's output into lines: line ends, carriage returns, the
// last line without a line feed, the length limit and read errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/child.h"

namespace {

using platform::process::LineReader;

// Both fields can be set at once: lines read before a failure are kept, as with "ok" ahead of an
// overlong line.
struct Outcome {
  std::vector<std::string> lines;
  std::optional<std::string> failure;  // set when reading ended by a failure
};

// Feeds input through a pipe in pieces of chunk bytes, as a child's output
// would arrive, and reads it with a LineReader.
Outcome ReadThroughPipe(const std::string& input, std::size_t chunk, std::size_t max_line) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The writing needs its own thread: a pipe holds only a limited amount, so writing 200006 bytes
  // before reading any would block for good.
  std::thread writer([&] {
    for (std::size_t at = 0; at < input.size(); at += chunk) {
      std::size_t n = std::min(chunk, input.size() - at);
      const char* p = input.data() + at;
      // write may take fewer bytes than asked, so the rest of the piece is sent from where it
      // stopped.
      while (n > 0) {
        ssize_t w = ::write(fds[1], p, n);
        if (w <= 0) break;
        p += w;
        n -= static_cast<std::size_t>(w);
      }
    }
    ::close(fds[1]);
  });
  Outcome out;
  LineReader reader(fds[0], max_line);
  for (;;) {
    auto next = reader.Next();
    if (!next) {
      out.failure = next.error().text;
      EXPECT_FALSE(reader.Next().has_value()) << "a failure must stay a failure";
      break;
    }
    // A success without a line is the end of output. An empty line is a present but empty string,
    // so "\n\r\n\n" yields three entries and does not stop here.
    if (!*next) break;
    out.lines.push_back(**next);
  }
  // After an overlong line the writer may still be blocked on a full pipe. Reading until it closes
  // its end lets join return, and closing the read end earlier would raise SIGPIPE in the writer.
  char drain[65536];
  while (::read(fds[0], drain, sizeof drain) > 0) {
  }
  writer.join();
  ::close(fds[0]);
  return out;
}

struct LineCase {
  std::string what;
  std::string input;
  std::vector<std::string> lines;
  bool fails = false;
};

const std::string kTooLong = "read: line longer than 65536 bytes";

std::vector<LineCase> Cases() {
  // These lengths sit around the limit of 65536, which counts the line end: 65535 and a line feed
  // make 65536 and pass, 65536 and a line feed make 65537 and fail.
  const std::string x65534(65534, 'x'), x65535(65535, 'x'), x65536(65536, 'x');
  return {
      {"empty output", "", {}},
      {"lines end at line feed", "a\nb\n", {"a", "b"}},
      {"last line without line feed counts", "a\nb", {"a", "b"}},
      {"one carriage return before line feed is dropped", "a\r\nEND\r\n", {"a", "END"}},
      {"only one carriage return is dropped", "a\r\r\n", {"a\r"}},
      {"carriage return inside a line stays", "a\rb\n", {"a\rb"}},
      {"carriage return at the very end stays", "a\r", {"a\r"}},
      {"empty lines", "\n\r\n\n", {"", "", ""}},
      {"NUL and high bytes pass through", std::string("a\0\xff\n", 4), {std::string("a\0\xff", 3)}},
      {"65536 bytes with the line feed is allowed", x65535 + "\nz\n", {x65535, "z"}},
      {"65537 bytes with the line feed fails", x65536 + "\nz\n", {}, true},
      {"carriage return counts toward the limit", x65535 + "\r\n", {}, true},
      {"65536 with carriage return and line feed", x65534 + "\r\n", {x65534}},
      {"last line of 65536 bytes without line feed", "a\n" + x65536, {"a", x65536}},
      {"last line of 65537 bytes without line feed fails", "a\n" + x65536 + "x", {"a"}, true},
      {"lines before an overlong one are kept",
       "ok\n" + std::string(200000, 'y') + "\nz\n",
       {"ok"},
       true},
  };
}

TEST(LineReader, splits_output_into_lines) {
  // Chunks of 1 part a carriage return from its line feed, while 1 << 20 exceeds the longest input
  // and sends it in one piece.
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
    for (const auto& c : Cases()) {
      if (chunk == 1 && c.input.size() > 1000) continue;  // slow, and chunks of 7 cover it
      Outcome got = ReadThroughPipe(c.input, chunk, 65536);
      EXPECT_EQ(got.lines, c.lines) << c.what << " (chunks of " << chunk << ")";
      if (c.fails) {
        EXPECT_EQ(got.failure, kTooLong) << c.what << " (chunks of " << chunk << ")";
      } else {
        EXPECT_EQ(got.failure, std::nullopt) << c.what << " (chunks of " << chunk << ")";
      }
    }
  }
}

TEST(LineReader, smaller_limit_applies) {
  // Three letters and the line feed make exactly 4 bytes; the fourth letter below makes 5.
  Outcome ok = ReadThroughPipe("abc\n", 1, 4);
  EXPECT_EQ(ok.lines, std::vector<std::string>{"abc"});
  EXPECT_EQ(ok.failure, std::nullopt);
  Outcome too_long = ReadThroughPipe("abcd\n", 1, 4);
  EXPECT_EQ(too_long.failure, "read: line longer than 4 bytes");
}

TEST(LineReader, read_error_is_a_failure) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);  // not readable: EBADF
  ASSERT_GE(fd, 0);
  LineReader reader(fd);
  auto first = reader.Next();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text, "read: Bad file descriptor");
  // The failure is sticky: a second call must give the same text, not an end of output.
  auto again = reader.Next();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text, first.error().text);
  ::close(fd);
}

}  // namespace
