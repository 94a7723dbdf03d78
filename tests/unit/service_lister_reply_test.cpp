// The readers of the cache server's statistics replies behind `list`: the
// slab class list with its folding of repeats, the item counts, and the
// crawler's metadump lines turned into the shape of dump lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/cache/lister.h"

namespace {

using dialstow::service::lister_detail::ParseMetadumpLine;
using dialstow::service::lister_detail::ReadSlabReply;

// The read end of a pipe that carries text and then ends; a writer thread
// keeps replies larger than the pipe's buffer from blocking the test.
class Feed {
 public:
  // The constructor makes the pipe and hands its write end to a thread. The check is EXPECT_EQ
  // because ASSERT macros return from the function and cannot be used in a constructor.
  explicit Feed(std::string text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd_ = fds[0];
    // The thread owns its own copies of the descriptor and the text, so it does not depend on the
    // constructor's locals. Its close of the write end is what gives the reader the end of input.
    writer_ = std::jthread([fd = fds[1], text = std::move(text)] {
      std::size_t done = 0;
      // A write to a pipe may take only part of the text, so the loop goes on from what was taken.
      // An empty text skips the loop and the reader meets the end at once.
      while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  // The read end must be closed before the join: a writer waiting on a full pipe that nobody reads
  // would never finish, and the join would hang.
  ~Feed() {
    ::close(read_fd_);
    writer_.join();
  }
  // The descriptor remains the Feed's own and is valid only while the Feed lives.
  int fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  std::jthread writer_;
};

struct SlabCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique in the suite.
  std::string name;
  std::string reply;
  // Class numbers as text in order of appearance; only neighbouring repeats are folded, so 1, 1,
  // 2, 1 gives 1, 2, 1.
  std::vector<std::string> classes;
  // Keyed by the class number as text, and filled from the "items:N:number" lines alone;
  // number_hot and age must not count.
  std::map<std::string, std::uint64_t> items;
};

class SlabReplyTest : public testing::TestWithParam<SlabCase> {};

TEST_P(SlabReplyTest, reads_classes_and_counts) {
  const SlabCase& c = GetParam();
  Feed feed(c.reply);
  auto reply = ReadSlabReply(feed.fd());
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  EXPECT_EQ(reply->classes, c.classes);
  EXPECT_EQ(reply->items, c.items);
}

// The item counts case carries two replies in a row, so the reader has to go on past the first END
// until the input ends. In the pattern case only the first line yields a class: a tab serves as
// the space, while digits without a colon and a colon without digits before it yield nothing.
INSTANTIATE_TEST_SUITE_P(
    Replies, SlabReplyTest,
    testing::Values(SlabCase{"folds_consecutive_repeats",
                             "STAT 1:chunk_size 96\r\nSTAT 1:chunks_per_page 10922\r\n"
                             "STAT 5:chunk_size 240\r\nSTAT 5:chunks_per_page 4369\r\n"
                             "STAT active_slabs 2\r\nSTAT total_malloced 2097152\r\nEND\r\n",
                             {"1", "5"},
                             {}},
                    SlabCase{"keeps_a_class_that_comes_back_later",
                             "STAT 1:a 1\r\nSTAT 1:b 1\r\nSTAT 2:a 1\r\nSTAT 1:a 1\r\nEND\r\n",
                             {"1", "2", "1"},
                             {}},
                    SlabCase{"keeps_the_number_as_text",
                             "STAT 007:chunk_size 96\r\nSTAT 7:chunk_size 96\r\nEND\r\n",
                             {"007", "7"},
                             {}},
                    SlabCase{"finds_the_pattern_anywhere_in_the_line",
                             "junk STAT\t12:x\nSTAT 12 no colon\nSTAT :3:\nEND",
                             {"12"},
                             {}},
                    SlabCase{"takes_item_counts_but_no_classes_from_stats_items",
                             "STAT 1:chunk_size 96\r\nSTAT 4:chunk_size 192\r\nEND\r\n"
                             "STAT items:1:number 4\r\nSTAT items:1:number_hot 1\r\n"
                             "STAT items:4:number 70000\r\nSTAT items:4:age 3\r\nEND\r\n",
                             {"1", "4"},
                             {{"1", 4}, {"4", 70000}}},
                    SlabCase{"empty_server",
                             "STAT active_slabs 0\r\nSTAT total_malloced 0\r\nEND\r\nEND\r\n",
                             {},
                             {}},
                    SlabCase{"no_output_at_all", "", {}, {}},
                    SlabCase{"last_line_without_line_feed", "STAT 3:chunk_size 120", {"3"}, {}}),
    [](const testing::TestParamInfo<SlabCase>& param_info) { return param_info.param.name; });

TEST(SlabReply, line_over_the_limit_is_a_failure) {
  // 65,536 bytes with the line feed are allowed; one byte more is not.
  std::string fits = "STAT 1:" + std::string(65536 - 8, 'x') + "\n";
  // Seven characters of prefix, 65,529 of filler and the line feed make 65,537 bytes, one more
  // than the line above.
  std::string over = "STAT 2:" + std::string(65536 - 7, 'x') + "\n";
  {
    // The short line after the longest allowed one shows that reading goes on correctly behind it.
    Feed feed(fits + "STAT 3:y\n");
    auto reply = ReadSlabReply(feed.fd());
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    EXPECT_EQ(reply->classes, (std::vector<std::string>{"1", "3"}));
  }
  {
    // The line that fits comes first, so class 1 has been read by the time the long line fails;
    // the whole reply is still an error, not a partial list.
    Feed feed(fits + over + "STAT 3:y\n");
    auto reply = ReadSlabReply(feed.fd());
    ASSERT_FALSE(reply.has_value());
    EXPECT_FALSE(reply.error().text.empty());
  }
}

struct MetadumpCase {
  std::string name;
  std::string line;
  // Empty means the line must be refused; the fields after it are then not compared.
  std::optional<std::string> key;
  std::string cls;
  // The byte count is the value's, not the reported size. In these cases the size exceeds decoded
  // key plus value by 59: 68 less 8 for "sp%20ace" less 59 leaves 1. The undecoded key has 10
  // characters and would not fit. An expiry of -1 is shown as 0.
  std::string dump_line;
  // Zero is also what a line without a cas, or with an unreadable one such as -5, must give.
  std::uint64_t cas = 0;  // the removal of stale records reads it
};

class MetadumpLineTest : public testing::TestWithParam<MetadumpCase> {};

TEST_P(MetadumpLineTest, parses) {
  const MetadumpCase& c = GetParam();
  auto entry = ParseMetadumpLine(c.line);
  if (!c.key) {
    // The streamed key is evaluated only when the expectation fails, which is when the entry does
    // hold a value.
    EXPECT_FALSE(entry.has_value()) << entry->key;
    return;
  }
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->key, *c.key);
  EXPECT_EQ(entry->cls, c.cls);
  EXPECT_EQ(entry->DumpLine(), c.dump_line);
  EXPECT_EQ(entry->cas, c.cas);

  // Read into an entry that held a longer key and a CAS value before, as a
  // listing does line after line: nothing of the earlier item may remain.
  store::memcache::MetadumpEntry reused;
  // The first line's values differ from those of every case, so a leftover shows: without a reset,
  // a line with no cas would still report 77777.
  ASSERT_TRUE(ParseMetadumpLine(
      "key=sw%3Au%3Aa-much-longer-key-than-any-case exp=99 la=1 cas=77777 fetch=no cls=9 size=900",
      reused));
  ASSERT_TRUE(ParseMetadumpLine(c.line, reused));
  EXPECT_EQ(reused.key, *c.key);
  EXPECT_EQ(reused.cls, c.cls);
  // Size and expiry are checked through the dump line; a leftover exp of 99 would appear there in
  // place of 0.
  EXPECT_EQ(reused.DumpLine(), c.dump_line);
  EXPECT_EQ(reused.cas, c.cas);
}

// Sizes are the ones memcached 1.6.18 reported for these items (value of 3,
// 1 and 500000 bytes); the dump gave [3 b; 0 s], [1 b; 1797309254 s] and
// [500000 b; 0 s] for the same items.
INSTANTIATE_TEST_SUITE_P(
    Lines, MetadumpLineTest,
    testing::Values(
        MetadumpCase{"never_expiring_item_shows_zero_like_the_dump",
                     "key=k3_0 exp=-1 la=1797309154 cas=1 fetch=no cls=1 size=66", "k3_0", "1",
                     "ITEM k3_0 [3 b; 0 s]", 1},
        MetadumpCase{"decodes_the_key_and_keeps_the_expiry_time",
                     "key=sp%2520ace exp=1797309254 la=1797309154 cas=19 fetch=no cls=1 size=68",
                     "sp%20ace", "1", "ITEM sp%20ace [1 b; 1797309254 s]", 19},
        MetadumpCase{"large_item",
                     "key=k500000_0 exp=-1 la=1797309154 cas=16 fetch=yes cls=39 size=500068",
                     "k500000_0", "39", "ITEM k500000_0 [500000 b; 0 s]", 16},
        MetadumpCase{"cas_beyond_32_bits",
                     "key=k exp=-1 la=1 cas=18446744073709551615 fetch=no cls=1 size=61", "k", "1",
                     "ITEM k [1 b; 0 s]", 18446744073709551615ull},
        MetadumpCase{"no_cas_reads_as_unknown", "key=k exp=-1 la=1 fetch=no cls=1 size=61", "k",
                     "1", "ITEM k [1 b; 0 s]", 0},
        MetadumpCase{"unreadable_cas_reads_as_unknown",
                     "key=k exp=-1 la=1 cas=-5 fetch=no cls=1 size=61", "k", "1",
                     "ITEM k [1 b; 0 s]", 0},
        MetadumpCase{"end_line", "END", std::nullopt, "", ""},
        MetadumpCase{"busy_line", "BUSY currently processing crawler request", std::nullopt, "",
                     ""},
        MetadumpCase{"missing_size", "key=a exp=-1 la=1 cas=1 fetch=no cls=1", std::nullopt, "",
                     ""},
        MetadumpCase{"size_not_a_number", "key=a exp=-1 la=1 cas=1 fetch=no cls=1 size=x",
                     std::nullopt, "", ""},
        MetadumpCase{"empty_key", "key= exp=-1 la=1 cas=1 fetch=no cls=1 size=66", std::nullopt, "",
                     ""}),
    [](const testing::TestParamInfo<MetadumpCase>& param_info) { return param_info.param.name; });

}  // namespace
