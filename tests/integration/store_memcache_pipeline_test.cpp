// The client's pipeline, key enumeration and stats: against a real
// memcached for what the server does, and against the fake for what a real
// one cannot be made to do (replies cut across reads, a reset or a stall in
// the middle of a window).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/memcache_client.h"
#include "support/fake_memcached.h"
#include "support/fault_proxy.h"
#include "support/memcached.h"

namespace {

using platform::ErrorKind;
using store::MemcacheClient;
using store::PipelineWindow;
using ::testing::MatchesRegex;
using testsupport::FakeBehaviour;
using testsupport::FakeMemcached;
using testsupport::FakeStep;

// One request's outcome as the pipeline told it.
struct Outcome {
  std::uint64_t id;
  std::string key;
  std::optional<platform::Error> error;  // nullopt: success
};

struct Recorder {
  std::vector<Outcome> outcomes;
  MemcacheClient::Outcome Callback() {
    return [this](std::uint64_t id, std::string_view key, const platform::Status& result) {
      outcomes.push_back({id, std::string(key),
                          result ? std::nullopt : std::optional<platform::Error>(result.error())});
    };
  }
};

store::MemcacheOptions Patient() {
  store::MemcacheOptions options;
  options.connect_timeout = std::chrono::seconds(2);
  options.op_timeout = std::chrono::seconds(5);
  return options;
}

// ---------------------------------------------------------------------------
// Real server

class PipelineServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mc.Running()) << mc.Log(); }
  testsupport::MemcachedServer mc;
};

// Many more requests than the window holds, with a few refused before
// sending and one the server refuses: every request gets exactly one
// outcome, replies in the order sent, and the stored values are exact.
TEST_F(PipelineServer, every_request_gets_one_outcome_in_order) {
  auto client = MemcacheClient::New(mc.Address(), Patient());
  Recorder rec;
  {
    auto pipe = client->Pipeline(PipelineWindow{8, 2048}, rec.Callback());
    for (std::uint64_t i = 0; i < 1000; ++i) {
      std::string key = "k" + std::to_string(i);
      if (i % 250 == 7) key += " blank";                                // refused before sending
      std::string value = i == 500 ? std::string(2 * 1024 * 1024, 'x')  // over the item limit
                                   : "v" + std::to_string(i) + std::string(i % 300, '.');
      pipe->Set(i, key, value, 0);
      EXPECT_LE(pipe->InFlight(), 8u);
    }
    pipe->Finish();
    EXPECT_EQ(pipe->InFlight(), 0u);
  }
  ASSERT_EQ(rec.outcomes.size(), 1000u);
  std::set<std::uint64_t> seen;
  std::uint64_t last_answered = 0;
  for (const auto& o : rec.outcomes) {
    EXPECT_TRUE(seen.insert(o.id).second) << "twice: " << o.id;
    if (o.id % 250 == 7) {
      ASSERT_TRUE(o.error.has_value());
      EXPECT_EQ(o.error->kind, ErrorKind::RefusedInput);
      EXPECT_EQ(o.key, "k" + std::to_string(o.id) + " blank");
      continue;
    }
    EXPECT_GE(o.id, last_answered);
    last_answered = o.id;
    if (o.id == 500) {
      ASSERT_TRUE(o.error.has_value());
      EXPECT_EQ(o.error->kind, ErrorKind::ServerError);
      EXPECT_EQ(o.error->text, "memcache: server error: object too large for cache");
    } else {
      EXPECT_FALSE(o.error.has_value()) << o.id << ": " << o.error->text;
    }
  }
  EXPECT_EQ(mc.Get("k0"), "v0");
  EXPECT_EQ(mc.Get("k499"), "v499" + std::string(499 % 300, '.'));
  EXPECT_EQ(mc.Get("k500"), std::nullopt);
  EXPECT_EQ(mc.Get("k999"), "v999" + std::string(999 % 300, '.'));
  EXPECT_EQ(client->IdleCount(), 1u);  // the connection went back in step
}

TEST_F(PipelineServer, deletes_tell_a_missing_key_apart) {
  auto client = MemcacheClient::New(mc.Address(), Patient());
  ASSERT_TRUE(mc.Set("a", "1"));
  ASSERT_TRUE(mc.Set("b", "2"));
  Recorder rec;
  {
    auto pipe = client->Pipeline(PipelineWindow{}, rec.Callback());
    pipe->Delete(1, "a");
    pipe->Delete(2, "gone");
    pipe->Set(3, "c", "3", 0);
    pipe->Delete(4, "b");
  }  // the destructor finishes
  ASSERT_EQ(rec.outcomes.size(), 4u);
  EXPECT_FALSE(rec.outcomes[0].error.has_value());
  ASSERT_TRUE(rec.outcomes[1].error.has_value());
  EXPECT_EQ(rec.outcomes[1].error->kind, ErrorKind::Miss);
  EXPECT_FALSE(rec.outcomes[2].error.has_value());
  EXPECT_FALSE(rec.outcomes[3].error.has_value());
  EXPECT_EQ(mc.Get("a"), std::nullopt);
  EXPECT_EQ(mc.Get("b"), std::nullopt);
  EXPECT_EQ(mc.Get("c"), "3");
}

TEST_F(PipelineServer, for_each_key_streams_every_key_decoded) {
  auto client = MemcacheClient::New(mc.Address(), Patient());
  std::set<std::string> want;
  {
    auto pipe = client->Pipeline(PipelineWindow{}, [](auto, auto, const auto&) {});
    for (int i = 0; i < 5000; ++i) {
      std::string key = "sw:u:" + std::to_string(i);
      want.insert(key);
      pipe->Set(static_cast<std::uint64_t>(i), key, "v", 0);
    }
  }
  // Bytes the dump writes as %XX.
  for (std::string key : {"100%", "caf\xc3\xa9", "a=b&c"}) {
    ASSERT_TRUE(mc.Set(key, "x"));
    want.insert(key);
  }
  std::set<std::string> got;
  std::size_t calls = 0;
  auto listed = client->ForEachKey([&](const store::memcache::MetadumpEntry& e) {
    ++calls;
    got.insert(e.key);
  });
  ASSERT_TRUE(listed.has_value()) << listed.error().text;
  EXPECT_EQ(calls, want.size());
  EXPECT_EQ(got, want);
  EXPECT_EQ(client->IdleCount(), 1u);
}

TEST_F(PipelineServer, stats_names_the_server) {
  auto client = MemcacheClient::New(mc.Address(), Patient());
  auto stats = client->Stats();
  ASSERT_TRUE(stats.has_value()) << stats.error().text;
  std::map<std::string, std::string> byName(stats->begin(), stats->end());
  EXPECT_THAT(byName["pid"], MatchesRegex("[0-9]+"));
  EXPECT_THAT(byName["uptime"], MatchesRegex("[0-9]+"));
  EXPECT_THAT(byName["time"], MatchesRegex("[0-9]+"));
  EXPECT_FALSE(byName["version"].empty());
  // Another exchange on the same connection still works.
  EXPECT_TRUE(client->Set("x", "y", 0).has_value());
}

// A server that answers later than the operation deadline (its host
// starved, here a proxy holding each chunk back): the pipeline and the key
// listing on the deadline alone give the connection up, the same given more
// patience wait for the answers.
TEST_F(PipelineServer, patience_outlasts_a_server_that_answers_late) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(mc.Set("late:" + std::to_string(i), "v"));
  testsupport::FaultProxy proxy("127.0.0.1", mc.Port());
  ASSERT_TRUE(proxy.Listening());
  proxy.Set(testsupport::Fault::Delay(300ms));
  store::MemcacheOptions options;  // the program's 100 ms
  auto client = MemcacheClient::New(proxy.Address(), options);
  struct Case {
    const char* name;
    std::chrono::milliseconds patience;
    bool wantAnswered;
  };
  for (const Case& tc : {Case{"the_deadline_alone", 0ms, false}, Case{"patient", 2000ms, true}}) {
    SCOPED_TRACE(tc.name);
    Recorder recorder;
    {
      auto pipe = client->Pipeline(PipelineWindow{}, recorder.Callback(), tc.patience);
      for (std::uint64_t i = 0; i < 3; ++i) pipe->Set(i, "late:" + std::to_string(i), "w", 0);
    }
    ASSERT_EQ(recorder.outcomes.size(), 3u);
    for (const auto& outcome : recorder.outcomes) {
      EXPECT_EQ(!outcome.error.has_value(), tc.wantAnswered)
          << outcome.key << ": " << (outcome.error ? outcome.error->text : "stored");
    }
    std::size_t listed = 0;
    auto dump =
        client->ForEachKey([&](const store::memcache::MetadumpEntry&) { ++listed; }, tc.patience);
    EXPECT_EQ(dump.has_value(), tc.wantAnswered);
    if (tc.wantAnswered) {
      EXPECT_EQ(listed, 3u);
    }
  }
}

// ---------------------------------------------------------------------------
// Fake server

FakeBehaviour Scripted(std::function<FakeStep(std::size_t, const std::string&)> step) {
  FakeBehaviour b;
  b.kind = FakeBehaviour::Kind::kScripted;
  b.step = std::move(step);
  return b;
}

FakeBehaviour Stored() {
  FakeBehaviour b;
  b.reply = "STORED\r\n";
  return b;
}

struct ReplyShapeCase {
  const char* name;
  FakeBehaviour server;
};

// Replies cut across reads, and several in one read: each request still
// gets its own reply, in order.
TEST(PipelineFake, replies_split_across_and_joined_in_reads) {
  const std::vector<ReplyShapeCase> cases = {
      {"several_in_one_read", Scripted([](std::size_t i, const std::string&) {
         if (i < 2) return FakeStep{};
         return FakeStep{{"STORED\r\nSERVER_ERROR object too large for cache\r\nNOT_STORED\r\n"}};
       })},
      {"split_inside_lines", Scripted([](std::size_t i, const std::string&) {
         if (i < 2) return FakeStep{};
         return FakeStep{{"STO", "RED\r\nSERV", "ER_ERROR object too large for cache\r", "\nNOT_ST",
                          "ORED\r\n"}};
       })},
      {"one_line_per_request_byte_by_byte", Scripted([](std::size_t i, const std::string&) {
         std::string reply = i == 0   ? "STORED\r\n"
                             : i == 1 ? "SERVER_ERROR object too large for cache\r\n"
                                      : "NOT_STORED\r\n";
         FakeStep step;
         for (char c : reply) step.pieces.emplace_back(1, c);
         return step;
       })},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeMemcached fake({tc.server});
    auto client = MemcacheClient::New(fake.Address(), Patient());
    Recorder rec;
    {
      auto pipe = client->Pipeline(PipelineWindow{}, rec.Callback());
      pipe->Set(10, "a", "1", 0);
      pipe->Set(11, "b", "2", 0);
      pipe->Set(12, "c", "3", 0);
      pipe->Finish();
    }
    ASSERT_EQ(rec.outcomes.size(), 3u);
    EXPECT_EQ(rec.outcomes[0].id, 10u);
    EXPECT_FALSE(rec.outcomes[0].error.has_value());
    EXPECT_EQ(rec.outcomes[1].id, 11u);
    ASSERT_TRUE(rec.outcomes[1].error.has_value());
    EXPECT_EQ(rec.outcomes[1].error->kind, ErrorKind::ServerError);
    EXPECT_EQ(rec.outcomes[1].error->text, "memcache: server error: object too large for cache");
    EXPECT_EQ(rec.outcomes[2].id, 12u);
    ASSERT_TRUE(rec.outcomes[2].error.has_value());
    EXPECT_EQ(rec.outcomes[2].error->kind, ErrorKind::NotStored);
    EXPECT_EQ(fake.Requests().size(), 3u);
  }
}

struct BreakCase {
  const char* name;
  FakeStep::Then then;
  store::MemcacheOptions options;
  ErrorKind kind;
  std::string text;  // regex
};

// The connection fails with requests in flight: the ones answered keep
// their outcome, every other one is failed once with the connection's
// failure, and the next request goes on a new connection.
TEST(PipelineFake, connection_failure_in_the_middle_of_a_window) {
  store::MemcacheOptions quick = Patient();
  quick.op_timeout = std::chrono::milliseconds(100);
  const std::vector<BreakCase> cases = {
      {"reset", FakeStep::Then::kReset, Patient(), ErrorKind::Network,
       "read tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:[0-9]+: read: connection reset by peer"},
      {"stall", FakeStep::Then::kStall, quick, ErrorKind::Timeout,
       "read tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:[0-9]+: i/o timeout"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The third request read gets the first two replies, then the break.
    FakeMemcached fake({Scripted([&](std::size_t i, const std::string&) {
                          if (i < 2) return FakeStep{};
                          return FakeStep{{"STORED\r\nSTORED\r\n"}, tc.then};
                        }),
                        Stored()});
    auto client = MemcacheClient::New(fake.Address(), tc.options);
    Recorder rec;
    auto pipe = client->Pipeline(PipelineWindow{}, rec.Callback());
    for (std::uint64_t i = 0; i < 5; ++i) pipe->Set(i, "k" + std::to_string(i), "v", 0);
    pipe->Finish();
    ASSERT_EQ(rec.outcomes.size(), 5u);
    for (std::uint64_t i = 0; i < 5; ++i) {
      EXPECT_EQ(rec.outcomes[i].id, i);
      if (i < 2) {
        EXPECT_FALSE(rec.outcomes[i].error.has_value()) << rec.outcomes[i].error->text;
        continue;
      }
      ASSERT_TRUE(rec.outcomes[i].error.has_value()) << i;
      EXPECT_EQ(rec.outcomes[i].error->kind, tc.kind);
      EXPECT_THAT(rec.outcomes[i].error->text, MatchesRegex(tc.text));
    }
    EXPECT_EQ(pipe->InFlight(), 0u);
    // Goes on, on a new connection.
    pipe->Set(5, "k5", "v", 0);
    pipe->Finish();
    ASSERT_EQ(rec.outcomes.size(), 6u);
    EXPECT_FALSE(rec.outcomes[5].error.has_value()) << rec.outcomes[5].error->text;
    EXPECT_EQ(fake.Connections(), 2);
  }
}

// A reply that is not the protocol puts the exchange out of step: the rest
// of the window fails with it, and nothing is read as the next one's reply.
TEST(PipelineFake, unreadable_reply_fails_the_window) {
  FakeMemcached fake({Scripted([](std::size_t i, const std::string&) {
    if (i < 2) return FakeStep{};
    return FakeStep{{"STORED\r\nVALUE x 0 1\r\nSTORED\r\n"}};
  })});
  auto client = MemcacheClient::New(fake.Address(), Patient());
  Recorder rec;
  auto pipe = client->Pipeline(PipelineWindow{}, rec.Callback());
  for (std::uint64_t i = 0; i < 3; ++i) pipe->Set(i, "k", "v", 0);
  pipe->Finish();
  ASSERT_EQ(rec.outcomes.size(), 3u);
  EXPECT_FALSE(rec.outcomes[0].error.has_value());
  for (std::size_t i : {1u, 2u}) {
    ASSERT_TRUE(rec.outcomes[i].error.has_value());
    EXPECT_EQ(rec.outcomes[i].error->kind, ErrorKind::Protocol);
    EXPECT_EQ(rec.outcomes[i].error->text,
              R"(memcache: unexpected response line from "set": "VALUE x 0 1\r\n")");
  }
  EXPECT_EQ(client->IdleCount(), 0u);
}

}  // namespace
