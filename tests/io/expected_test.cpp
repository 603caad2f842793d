// VORBLIN_TRY: the value on success, the error unchanged on failure, for values that can only
// be moved and for expected<void, E>.
#include "shell/expected.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace vorblin {
namespace {

using Owned = std::unique_ptr<int>;

std::expected<Owned, std::string> make(bool ok)
{
    if (!ok)
        return std::unexpected(std::string("kein Wert"));
    return std::make_unique<int>(42);
}

std::expected<void, std::string> check(bool ok)
{
    if (!ok)
        return std::unexpected(std::string("geprüft und abgelehnt"));
    return {};
}

// `reached` records progress for the caller: untouched if make() fails, 1 if check() fails, 2 once
// both have passed.
std::expected<int, std::string> use(bool made, bool checked, int& reached)
{
    // Owned cannot be copied, so this compiles only if the macro moves the pointer out of the
    // expected.
    Owned value = VORBLIN_TRY(make(made));
    reached = 1;
    VORBLIN_TRY(check(checked));
    reached = 2;
    return *value + 1;
}

TEST(Try, PassesTheValueOnAndReturnsTheFirstError)
{
    int reached = 0;
    auto result = use(true, true, reached);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 43);
    EXPECT_EQ(reached, 2);

    // A failing make() returns before any write to `reached`, so the 2 left by the first call must
    // be cleared for the 0 below to prove anything.
    reached = 0;
    result = use(false, true, reached);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "kein Wert");
    EXPECT_EQ(reached, 0);

    result = use(true, false, reached);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "geprüft und abgelehnt");
    EXPECT_EQ(reached, 1);
}

}  // namespace
}  // namespace vorblin
