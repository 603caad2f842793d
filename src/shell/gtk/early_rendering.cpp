#include "shell/gtk/early_rendering.hpp"

#include <glib.h>
#include <wayland-client.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>

namespace vorblin::shell::gtk {

namespace {

std::optional<std::string> environment(const char* name)
{
    const char* value = g_getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

struct XcbDisconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// The probe's connection stays open until the toolkit has its own. An X server resets when its
// last client leaves and refuses whoever connects while it does: on a display where the shell is
// the first client (a fresh Xvfb), closing it just before gtk_init made the start fail now and
// then under load ("unable to open display").
XcbConnection& held_probe_connection()
{
    static XcbConnection connection;
    return connection;
}

// One connection and one round trip for the three names: about a millisecond, against the tens
// that GDK's GL set-up and a probe context cost on a software rasteriser.
std::optional<bool> x_direct_rendering()
{
    auto& connection = held_probe_connection();
    connection.reset(xcb_connect(nullptr, nullptr));
    if (!connection || xcb_connection_has_error(connection.get()) != 0) {
        connection.reset();
        return std::nullopt;
    }
    constexpr std::array<std::string_view, 3> names { "DRI3", "DRI2", "NV-GLX" };
    std::array<xcb_query_extension_cookie_t, names.size()> cookies {};
    for (std::size_t i = 0; i < names.size(); ++i)
        cookies[i] = xcb_query_extension(
            connection.get(), static_cast<std::uint16_t>(names[i].size()), names[i].data());
    bool answered = true;
    bool direct = false;
    for (auto cookie : cookies) {
        xcb_generic_error_t* error = nullptr;
        std::unique_ptr<xcb_query_extension_reply_t, decltype(&std::free)> reply(
            xcb_query_extension_reply(connection.get(), cookie, &error), &std::free);
        std::free(error);
        if (!reply)
            answered = false;
        else if (reply->present != 0)
            direct = true;
    }
    if (direct)
        return true;
    return answered ? std::optional<bool>(false) : std::nullopt;
}

// The globals by which a Wayland client's GL finds a GPU: Mesa needs linux-dmabuf or wl_drm,
// NVIDIA's driver EGLStream or linux-dmabuf. One connection and one round trip.
std::optional<bool> wayland_direct_rendering()
{
    struct DisplayDisconnect {
        void operator()(wl_display* display) const { wl_display_disconnect(display); }
    };
    struct RegistryDestroy {
        void operator()(wl_registry* registry) const { wl_registry_destroy(registry); }
    };
    const std::unique_ptr<wl_display, DisplayDisconnect> display(wl_display_connect(nullptr));
    if (!display)
        return std::nullopt;
    const std::unique_ptr<wl_registry, RegistryDestroy> registry(wl_display_get_registry(display.get()));
    if (!registry)
        return std::nullopt;
    bool found = false;
    static const wl_registry_listener listener {
        .global =
            [](void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
                constexpr std::array<std::string_view, 4> names { "zwp_linux_dmabuf_v1", "wl_drm",
                    "wl_eglstream_display", "wl_eglstream_controller" };
                for (auto name : names)
                    if (interface && name == interface)
                        *static_cast<bool*>(data) = true;
            },
        .global_remove = [](void*, wl_registry*, std::uint32_t) {},
    };
    if (wl_registry_add_listener(registry.get(), &listener, &found) != 0
        || wl_display_roundtrip(display.get()) < 0)
        return std::nullopt;
    return found;
}

EarlyRendering decide_and_apply()
{
    EarlyRenderingInputs inputs;
    inputs.gsk_renderer = environment("GSK_RENDERER");
    inputs.disable_dmabuf = environment("WEBKIT_DISABLE_DMABUF_RENDERER");
    inputs.gdk_debug = environment("GDK_DEBUG");
    inputs.render_device = environment("WEBKIT_WEB_RENDER_DEVICE_FILE");
    const auto kind = expected_display(environment("GDK_BACKEND"), environment("WAYLAND_DISPLAY"),
        environment("DISPLAY"), environment("WAYLAND_SOCKET"));
    if (kind == DisplayKind::X11)
        inputs.direct_rendering = x_direct_rendering();
    else if (kind == DisplayKind::Wayland)
        inputs.direct_rendering = wayland_direct_rendering();
    auto early = decide_rendering_early(inputs);
    g_debug("display %s, direct rendering %s: %s",
        kind == DisplayKind::X11           ? "X11"
            : kind == DisplayKind::Wayland ? "Wayland"
                                           : "unknown",
        !inputs.direct_rendering       ? "not asked"
            : *inputs.direct_rendering ? "offered"
                                       : "none",
        early.decision ? "software only, decided before the toolkit starts" : "the GL probe decides");
    if (early.gdk_debug)
        g_setenv("GDK_DEBUG", early.gdk_debug->c_str(), TRUE);
    if (early.render_device)
        g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", early.render_device->c_str(), TRUE);
    if (early.decision) {
        if (early.decision->gsk_renderer)
            g_setenv("GSK_RENDERER", early.decision->gsk_renderer->c_str(), TRUE);
        if (early.decision->disable_dmabuf_renderer)
            g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
    }
    return early;
}

const EarlyRendering& early()
{
    static const EarlyRendering decided = decide_and_apply();
    return decided;
}

}  // namespace

void prepare_rendering()
{
    (void)early();
}

void end_display_probe()
{
    held_probe_connection().reset();
}

const std::optional<RenderingDecision>& early_rendering_decision()
{
    return early().decision;
}

}  // namespace vorblin::shell::gtk
