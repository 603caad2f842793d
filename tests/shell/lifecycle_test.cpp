// The order of the application's life without a display: the events each way through a run
// brings, the start's failure messages, and the status.
#include <gtest/gtest.h>

#include "shell/lifecycle.hpp"
#include "support/fake_app.hpp"
#include "support/test_access.hpp"

using namespace vorblin::shell;

namespace {

// Drives the life of the application step by step and records what the hooks get to see, so the
// order can be compared as a list of words. A run goes from the setup through ready and the exit
// request to its end, which also decides the exit status. When the window or the setup fails, the
// run skips to the end, with a message on stderr and status 1.
struct Recorded {
    std::vector<std::string> log;
    // The hooks keep a pointer to this object, so it must stay in place and outlive them. The
    // given setup is copied into its hook and may be a temporary.
    Hooks hooks(std::function<std::expected<void, std::string>(App&)> setup)
    {
        Hooks hooks;
        hooks.setup = [this, setup](App& app) {
            // Logged before the call, so a setup that fails or throws still leaves its trace.
            log.push_back("setup");
            return setup(app);
        };
        hooks.on_event = [this](App&, AppEvent event) {
            // Anything but the first two events is written down as "Exit".
            log.push_back(event == AppEvent::Ready     ? "Ready"
                    : event == AppEvent::ExitRequested ? "ExitRequested"
                                                       : "Exit");
        };
        return hooks;
    }
};

const std::string fatal = "Vorblin konnte nicht gestartet werden: ";

}  // namespace

TEST(Lifecycle, AFullRunAnnouncesEachStepOnce)
{
    vorblin::testing::FakeApp app;
    Recorded recorded;
    // An empty expected<void> is success.
    const Hooks hooks = recorded.hooks([](App&) -> std::expected<void, std::string> { return {}; });
    Lifecycle life(hooks, app);
    ASSERT_TRUE(life.run_setup());
    life.ready();
    // Quit from the menu, a signal, then the last window closing: one request.
    life.exit_requested();
    life.exit_requested();
    life.exit_requested();
    EXPECT_EQ(life.ended(0), 0);
    // Three requests leave one entry, and the full comparison also rules out events in between.
    EXPECT_EQ(recorded.log, (std::vector<std::string> { "setup", "Ready", "ExitRequested", "Exit" }));

    // Hooks without any function set are allowed: the setup then succeeds and events go nowhere.
    const Hooks none;
    Lifecycle bare(none, app);
    EXPECT_TRUE(bare.run_setup());
    // Without a failed start the status handed in comes back unchanged.
    EXPECT_EQ(bare.ended(3), 3);
}

TEST(Lifecycle, AFailedStartSaysWhyAndEndsWithStatusOne)
{
    struct Case {
        const char* what;
        bool window_fails;
        std::function<std::expected<void, std::string>(App&)> setup;
        std::string message;
        std::vector<std::string> log;
    };
    // In the window case the setup would succeed but does not run, hence only "Exit" in its log.
    // The 42 is no std::exception and has no text, so a general message has to stand in for it.
    const Case cases[] = {
        { "window", true, [](App&) -> std::expected<void, std::string> { return {}; },
            "das Fenster \"main\" ließ sich nicht anlegen", { "Exit" } },
        { "setup error", false,
            [](App&) -> std::expected<void, std::string> {
                return std::unexpected(std::string("kein Speicher"));
            },
            "kein Speicher", { "setup", "Exit" } },
        { "setup exception", false,
            [](App&) -> std::expected<void, std::string> { throw std::runtime_error("Datenbank fehlt"); },
            "Datenbank fehlt", { "setup", "Exit" } },
        { "anything thrown", false, [](App&) -> std::expected<void, std::string> { throw 42; },
            "unbekannter Fehler im Start", { "setup", "Exit" } },
    };
    for (const auto& c : cases) {
        vorblin::testing::FakeApp app;
        Recorded recorded;
        const Hooks hooks = recorded.hooks(c.setup);
        Lifecycle life(hooks, app);
        ::testing::internal::CaptureStderr();
        // The window fails before the setup's turn, and run_setup then has to return false without
        // calling the hook.
        if (c.window_fails)
            life.window_failed("main");
        EXPECT_FALSE(life.run_setup()) << c.what;
        // The exact text shows that the reason is printed once, whichever of the two calls above
        // prints it.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), fatal + c.message + "\n") << c.what;
        EXPECT_TRUE(TestAccess::start_failed(life));
        // The loop itself ended with 0, but the failed start turns that into 1.
        EXPECT_EQ(life.ended(0), 1) << c.what;
        // "Ready" and "ExitRequested" are absent after a failure, while "Exit" still comes.
        EXPECT_EQ(recorded.log, c.log) << c.what;
    }
}
