// The rendering decision reaches GTK and WebKit in time: the test display (Xvfb) has only
// software GL, so the window must draw with GTK's cairo renderer and the views must paint without
// accelerated compositing.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "fixture.hpp"
#include "harness.hpp"
#include "shell/gtk/early_rendering.hpp"
#include "shell/gtk/rendering.hpp"

namespace vorblin::test {
namespace {

namespace testing = shell::gtk::testing;

// The GL drivers this process has mapped (Mesa's DRI drivers and its EGL and GLX vendors), one
// per line.
std::string gl_drivers_mapped()
{
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> found;
    for (std::string line; std::getline(maps, line);) {
        const auto path = line.find('/');
        if (path == std::string::npos)
            continue;
        const std::string file = line.substr(path);
        if (file.find("_dri.so") != std::string::npos || file.find("libEGL_mesa") != std::string::npos
            || file.find("libGLX_mesa") != std::string::npos)
            found.insert(file);
    }
    std::string text;
    for (const auto& file : found)
        text += file + "\n";
    return text;
}

TEST(ShellGtkRendering, SoftwareGlTakesEffectBeforeTheFirstWindowAndView)
{
    // Read before the shell sets anything: a variable of the user's own is left alone.
    const bool user_renderer = g_getenv("GSK_RENDERER") != nullptr;
    ShellFixture fixture;
    GuiApp gui(fixture.config, fixture.hooks());
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        const auto& decision = shell::gtk::rendering_decision();
        if (!decision.software_gl)
            GTEST_SKIP() << "this display has a GPU; the decision keeps the engine's defaults";
        auto* view = testing::web_view(gui.app(), "main");
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)),
            WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        auto* renderer = gtk_native_get_renderer(GTK_NATIVE(testing::window(gui.app(), "main")));
        ASSERT_NE(renderer, nullptr);
        if (user_renderer)
            EXPECT_EQ(decision.gsk_renderer, std::nullopt);
        else
            EXPECT_STREQ(G_OBJECT_TYPE_NAME(renderer), "GskCairoRenderer");
    });
    EXPECT_EQ(status, 0);
}

// Xvfb offers none of DRI3, DRI2 or NV-GLX: the shell knows before gtk_init that every GL would be
// software, so GDK sets up none and WebKit starts without its DMA-BUF renderer.
TEST(ShellGtkRendering, AnXServerWithoutDirectRenderingGetsNoGlAtAll)
{
    const bool user_choice = g_getenv("GSK_RENDERER") || g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    const bool user_device = g_getenv("WEBKIT_WEB_RENDER_DEVICE_FILE") != nullptr;
    ShellFixture fixture;
    GuiApp gui(fixture.config, fixture.hooks());
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        if (std::string_view(G_OBJECT_TYPE_NAME(gdk_display_get_default())) != "GdkX11Display" || user_choice)
            GTEST_SKIP() << "not the plain X test display";
        const auto& early = shell::gtk::early_rendering_decision();
        if (!early)
            GTEST_SKIP() << "this X server offers direct rendering; the GL probe decides";
        EXPECT_EQ(*early, shell::gtk::rendering_decision());
        EXPECT_TRUE(early->software_gl);
        EXPECT_TRUE(early->disable_dmabuf_renderer);
        EXPECT_STREQ(g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
        GError* raw_error = nullptr;
        EXPECT_FALSE(gdk_display_prepare_gl(gdk_display_get_default(), &raw_error));
        g_clear_error(&raw_error);
        EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(
                      webkit_web_view_get_settings(testing::web_view(gui.app(), "main"))),
            WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        // The page is drawn, so its web process has started: nothing in this process loaded a GL
        // driver on the way, WebKit's question for the GPU's render node included.
        if (!user_device) {
            EXPECT_STREQ(g_getenv("WEBKIT_WEB_RENDER_DEVICE_FILE"), "/dev/null");
            EXPECT_EQ(gl_drivers_mapped(), "");
        }
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vorblin::test
