// Which power profile monitor the shell asks GLib for: never the portal's unless the user says so.
#include "shell/gtk/portal_rule.hpp"

#include <gtest/gtest.h>

namespace vorblin::shell::gtk {
namespace {

TEST(PowerProfileMonitor, TheSystemDaemonsUnlessTheUserChoseOne)
{
    const struct {
        const char* name;
        const char* user_choice;
        std::optional<std::string_view> set;
    } cases[] = {
        { "not set", nullptr, "dbus" },
        { "set empty", "", "dbus" },
        { "the portal's, chosen by the user", "portal", std::nullopt },
        { "the daemon's, chosen by the user", "dbus", std::nullopt },
        { "a name GLib does not know", "keiner", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(power_profile_monitor_to_set(c.user_choice), c.set);
    }
}

}  // namespace
}  // namespace vorblin::shell::gtk
