// The gate of the record sink: when a loader stops sending its records to
// a cache that is gone, and how each store's result counts for it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/error.h"
#include "service/cache/record_sink.h"

namespace {

TEST(StoreGate, closes_after_a_fresh_connection_fails_too) {
  using dialstow::service::StoreGate;
  constexpr auto kOk = StoreGate::Reply::kConfirmed;
  constexpr auto kRefused = StoreGate::Reply::kOtherFailure;
  constexpr auto kConnection = StoreGate::Reply::kConnectionFailure;
  struct Event {
    std::uint64_t id;
    StoreGate::Reply kind;
    std::uint64_t queued;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    bool wantOpen;
  };
  const std::vector<Case> cases = {
      {"all_confirmed", {{1, kOk, 1}, {2, kOk, 2}}, true},
      {"refusals_never_close", {{1, kRefused, 1}, {2, kRefused, 2}, {3, kRefused, 3}}, true},
      // One connection failing takes everything queued on it down at once.
      {"one_failed_connection",
       {{1, kConnection, 8}, {2, kConnection, 8}, {8, kConnection, 8}},
       true},
      {"fresh_connection_fails_too", {{1, kConnection, 8}, {9, kConnection, 9}}, false},
      {"fresh_connection_confirms_then_fails_again",
       {{1, kConnection, 8}, {9, kOk, 9}, {10, kConnection, 12}},
       true},
      {"fails_again_twice_after_recovery",
       {{1, kConnection, 8}, {9, kOk, 9}, {10, kConnection, 12}, {13, kConnection, 13}},
       false},
      {"confirmation_from_the_failed_connection_does_not_count",
       {{1, kConnection, 8}, {5, kOk, 8}, {9, kConnection, 9}},
       false},
  };
  for (const auto& c : cases) {
    StoreGate gate;
    for (const auto& e : c.events) gate.Outcome(e.id, e.kind, e.queued);
    EXPECT_EQ(gate.Open(), c.wantOpen) << c.name;
  }
}

// Only a failure of the connection counts toward closing the gate; a
// request refused for itself, or a miss, leaves the connection in step.
TEST(StoreGate, reply_of_a_result) {
  using dialstow::service::StoreGate;
  using platform::ErrorKind;
  struct Case {
    ErrorKind kind;
    StoreGate::Reply want;
  };
  const std::vector<Case> cases = {
      {ErrorKind::Timeout, StoreGate::Reply::kConnectionFailure},
      {ErrorKind::Network, StoreGate::Reply::kConnectionFailure},
      {ErrorKind::Closed, StoreGate::Reply::kConnectionFailure},
      {ErrorKind::Protocol, StoreGate::Reply::kConnectionFailure},
      {ErrorKind::RefusedInput, StoreGate::Reply::kOtherFailure},
      {ErrorKind::ServerError, StoreGate::Reply::kOtherFailure},
      {ErrorKind::ClientError, StoreGate::Reply::kOtherFailure},
      {ErrorKind::NotStored, StoreGate::Reply::kOtherFailure},
      {ErrorKind::Miss, StoreGate::Reply::kOtherFailure},
      {ErrorKind::Other, StoreGate::Reply::kOtherFailure},
  };
  EXPECT_EQ(StoreGate::ReplyOf(platform::Status{}), StoreGate::Reply::kConfirmed);
  for (const auto& c : cases) {
    const platform::Status failed = platform::Fail("failed", c.kind);
    EXPECT_EQ(StoreGate::ReplyOf(failed), c.want) << static_cast<int>(c.kind);
  }
}

}  // namespace
