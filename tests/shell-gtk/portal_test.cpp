// The desktop portal at start, on a session bus of the test's own whose portal service starts but
// never takes its name: a portal that is slow to come up. GtkApplication's start-up asks for the
// portal the way the helper below does (a synchronous proxy with auto-start), which would wait
// there until GDBus gives up after 25 s; with the guard it is told at once that there is none,
// while the portal is started in the background all the same. No display is needed: the guard
// only concerns the application's registration.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "shell/gtk/portal.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace vorblin::shell::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A session bus whose only activatable service is a portal that never gets ready. The process
// takes it as its session bus: this test program runs alone in its process.
class SlowPortalBus {
public:
    SlowPortalBus()
    {
        fs::create_directories(dir_.path() / "services");
        testing::write_file(dir_.path() / "portal.sh",
            "#!/bin/sh\n: >\"" + started_.string()
                + "\"\n"
                  "# Stays on the bus without its name, and goes when the bus does.\n"
                  "exec dbus-monitor --address \"$DBUS_STARTER_ADDRESS\" "
                  "\"type='signal',interface='none.none'\" "
                  ">/dev/null 2>&1\n");
        fs::permissions(dir_.path() / "portal.sh", fs::perms::owner_all);
        testing::write_file(dir_.path() / "services/portal.service",
            "[D-BUS Service]\nName=" + std::string(desktop_portal_name)
                + "\nExec=" + (dir_.path() / "portal.sh").string() + "\n");
        testing::write_file(dir_.path() / "bus.conf",
            "<busconfig><type>session</type><listen>unix:path=" + socket_.string() + "</listen>"
                + "<servicedir>" + (dir_.path() / "services").string() + "</servicedir>"
                + "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                + "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
        auto daemon = testing::ChildProcess::start(
            "/usr/bin/dbus-daemon", { "--nofork", "--config-file=" + (dir_.path() / "bus.conf").string() });
        if (!daemon)
            throw std::runtime_error(daemon.error());
        daemon_.emplace(std::move(*daemon));
        if (!testing::eventually([&] { return fs::exists(socket_); }, 30s))
            throw std::runtime_error("the test's session bus did not start:\n" + daemon_->output());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_.string()).c_str(), 1);
    }

    bool portal_started() const { return fs::exists(started_); }

private:
    testing::TempDir dir_ { "vorblin-portal" };
    fs::path socket_ = dir_.path() / "bus";
    fs::path started_ = dir_.path() / "portal-started";
    std::optional<testing::ChildProcess> daemon_;
};

// What GtkApplication's start-up does when there is no session manager.
GError* ask_for_portal()
{
    GError* error = nullptr;
    auto* proxy = g_dbus_proxy_new_for_bus_sync(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_NONE, nullptr,
        desktop_portal_name, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Inhibit", nullptr,
        &error);
    if (proxy)
        g_object_unref(proxy);
    return error;
}

TEST(ShellGtkPortal, StartUpIsToldAtOnceThatThePortalIsNotThereWhileTheBusStartsIt)
{
    SlowPortalBus bus;
    auto* application = g_application_new("de.vorblin.PortalTest", G_APPLICATION_NON_UNIQUE);
    // Connected before the guard: runs where GtkApplication's own start-up runs, before the guard's.
    std::optional<int> during_startup;
    g_signal_connect(application, "startup", G_CALLBACK(+[](GApplication*, gpointer answer) {
        GError* error = ask_for_portal();
        *static_cast<std::optional<int>*>(answer) = error ? error->code : -1;
        g_clear_error(&error);
    }),
        &during_startup);
    {
        PortalStartGuard guard(application);
        GError* error = nullptr;
        ASSERT_TRUE(g_application_register(application, nullptr, &error)) << error->message;
    }
    ASSERT_TRUE(during_startup.has_value());
    // Not a time-out after 25 s, nor a proxy: the answer of a bus that knows no owner.
    EXPECT_EQ(*during_startup, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    // The start the guard asked for reaches the portal all the same.
    EXPECT_TRUE(testing::eventually([&] { return bus.portal_started(); }, 60s));

    // After the start-up the guard lets requests through: a request to start the portal waits for
    // it again (here until GDBus gives up, so with a short time-out of the test's own).
    GError* later = nullptr;
    auto* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    auto* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "StartServiceByName", g_variant_new("(su)", desktop_portal_name, 0U), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 300, nullptr, &later);
    ASSERT_EQ(reply, nullptr);
    EXPECT_TRUE(g_error_matches(later, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) << later->message;
    g_clear_error(&later);
    g_object_unref(connection);
    g_object_unref(application);
}

}  // namespace
}  // namespace vorblin::shell::gtk
