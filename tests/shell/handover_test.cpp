// The hand-over at the start of a launch, in one process playing both launches: the first takes
// the guard, the second hands its arguments to it, and once the first is gone the next launch
// runs as the instance itself.
#include <poll.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "shell/handover.hpp"
#include "shell/platform.hpp"
#include "support/temp_dir.hpp"

using namespace vorblin::shell;
using vorblin::testing::TempDir;

TEST(Handover, FirstLaunchRunsLaterOnesHandOverAndTheNextRunsAfterTheEnd)
{
    TempDir scratch;
    const auto dir = scratch.path() / "guard";
    auto first = take_instance("de.example.probe", dir);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first);
    ASSERT_TRUE((*first)->primary());

    // The running instance answers the later launch from its event loop; here from a thread.
    auto received = std::async(std::launch::async, [&]() -> std::optional<Launch> {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready { (*first)->listen_fd(), POLLIN, 0 };
            if (::poll(&ready, 1, 100) > 0)
                if (auto launch = (*first)->accept())
                    return launch;
        }
        return std::nullopt;
    });
    auto second = take_instance("de.example.probe", dir);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second);
    auto launch = received.get();
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->args, vorblin::platform::own_arguments());
    EXPECT_EQ(launch->cwd, std::filesystem::current_path().string());

    first->reset();
    auto next = take_instance("de.example.probe", dir);
    ASSERT_TRUE(next) << next.error();
    ASSERT_TRUE(*next);
    EXPECT_TRUE((*next)->primary());
}

TEST(Handover, AGuardThatCannotBeTakenIsAMessage)
{
    TempDir scratch;
    const auto file = scratch.path() / "not-a-directory";
    std::ofstream(file) << "x";
    auto taken = take_instance("de.example.probe", file);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "Das Verzeichnis für den Einzelstart ist kein Verzeichnis");
}
