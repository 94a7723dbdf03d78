// The project's stand-in for std::expected, used where the standard library
// has none (the clang fuzzing build): values, errors, void, moves, and the
// conversions the code relies on when it returns a value or a failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/expected.h"

namespace {

using platform::fallback::Expected;
using platform::fallback::Unexpected;

struct Err {
  std::string text;
};

// Gives a value for "ten" alone and an error for other text, so the tests below can pick either
// state by the argument.
Expected<std::int64_t, Err> Parse(const std::string& text) {
  if (text == "ten") return 10;  // an int becomes the int64 value
  return Unexpected(Err{"cannot read " + text});
}

Expected<void, Err> Check(bool ok) {
  // Empty braces build the success state, as there is no value to hand over.
  if (ok) return {};
  return Unexpected(Err{"refused"});
}

TEST(ExpectedFallback, holds_a_value_or_an_error) {
  const auto ten = Parse("ten");
  ASSERT_TRUE(ten.has_value());
  EXPECT_TRUE(static_cast<bool>(ten));
  EXPECT_EQ(*ten, 10);
  EXPECT_EQ(ten.value(), 10);
  EXPECT_EQ(ten.value_or(-1), 10);

  const auto bad = Parse("eleven");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(static_cast<bool>(bad));
  EXPECT_EQ(bad.error().text, "cannot read eleven");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(ExpectedFallback, void_is_success_by_default_and_carries_errors) {
  const Expected<void, Err> fresh;
  EXPECT_TRUE(fresh.has_value());
  EXPECT_TRUE(Check(true).has_value());
  const auto refused = Check(false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "refused");
}

TEST(ExpectedFallback, an_error_passes_up_unchanged) {
  const auto inner = Parse("x");
  const auto outer = [&]() -> Expected<std::string, Err> {
    // The value types differ, int64 inside and string outside, so inner cannot be returned as it
    // is. Its error is wrapped anew, and the text must come through unchanged.
    if (!inner) return Unexpected(inner.error());
    return std::string("unreached");
  }();
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error().text, "cannot read x");
}

TEST(ExpectedFallback, move_only_values_and_members) {
  Expected<std::unique_ptr<std::string>, Err> owned(std::make_unique<std::string>("abc"));
  ASSERT_TRUE(owned);
  EXPECT_EQ((*owned)->size(), 3u);
  auto moved = std::move(owned);
  ASSERT_TRUE(moved);
  // Dereferencing an rvalue must give an rvalue, since a unique_ptr can be moved out but not
  // copied.
  const std::unique_ptr<std::string> taken = *std::move(moved);
  EXPECT_EQ(*taken, "abc");

  Expected<std::vector<int>, Err> list(std::vector<int>{1, 2, 3});
  EXPECT_EQ(list->size(), 3u);
  list->push_back(4);
  EXPECT_EQ(list.value().back(), 4);
}

TEST(ExpectedFallback, default_value_and_copies_keep_their_state) {
  const Expected<std::optional<std::string>, Err> none;
  ASSERT_TRUE(none);
  // Two layers are asked here: the Expected holds a value, and that value is an optional with
  // nothing in it.
  EXPECT_FALSE(none->has_value());

  Expected<std::string, Err> failed = Unexpected(Err{"first"});
  Expected<std::string, Err> copy = failed;
  // Assignment switches the object from error to value. The copy was taken before, and must keep
  // its own error.
  failed = std::string("now a value");
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().text, "first");
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, "now a value");
}

TEST(ExpectedFallback, reaching_what_is_not_there_stops_the_process) {
  const auto bad = Parse("x");
  // EXPECT_DEATH runs the statement in a child process, so this process lives on to make the
  // second check. Asking a failure for its value and a success for its error must both end the
  // process.
  EXPECT_DEATH((void)bad.value(), "");
  const auto good = Parse("ten");
  EXPECT_DEATH((void)good.error(), "");
}

}  // namespace
