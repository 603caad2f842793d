// How the web views should render on this machine: one decision from what the machine offers
// (the GL driver, the NVIDIA kernel module) and what the user has set, made before the first
// window is drawn and the first web process starts. All of it is GTK and WebKitGTK on Linux (GSK
// renderers, WebKit's DMA-BUF renderer, GDK's display choice), so it belongs to the GTK layer; it
// includes no toolkit header, so that its tables run without a display (tests/rendering).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/gtk/display_kind.hpp"

namespace vorblin::shell {

enum class AccelerationPolicy {
    EngineDefault,  // leave WebKit's hardware-acceleration policy as it is
    Never,          // no accelerated compositing: the page is painted in the web process
};

struct RenderingInputs {
    // The user's own variables, as found in the environment (nullopt when unset).
    std::optional<std::string> gsk_renderer;    // GSK_RENDERER
    std::optional<std::string> disable_dmabuf;  // WEBKIT_DISABLE_DMABUF_RENDERER
    // GL_RENDERER and GL_VENDOR of a context on the display; nullopt when none could be made.
    std::optional<std::string> gl_renderer;
    std::optional<std::string> gl_vendor;
    // /sys/module/nvidia_drm exists, and the content of its parameters/modeset if readable.
    bool nvidia_drm_loaded = false;
    std::optional<std::string> nvidia_drm_modeset;
};

struct RenderingDecision {
    bool software_gl = false;
    AccelerationPolicy policy = AccelerationPolicy::EngineDefault;
    // GSK_RENDERER to set for this process; only ever chosen when the user set none.
    std::optional<std::string> gsk_renderer;
    // Whether to set WEBKIT_DISABLE_DMABUF_RENDERER=1; never when the user set it.
    bool disable_dmabuf_renderer = false;

    bool operator==(const RenderingDecision&) const = default;
};

// Mesa's software rasterisers and anything that calls itself software.
bool is_software_gl(std::string_view renderer);

RenderingDecision decide_rendering(const RenderingInputs& inputs);

// Which windowing system GDK will open, from what GDK itself reads: GDK_BACKEND first (its first
// entry; "*" or empty lets GDK choose), then WAYLAND_DISPLAY (GDK tries Wayland before X11), then
// DISPLAY. Unknown when GDK could go either way or nowhere, and when it would take a Wayland
// connection handed down in WAYLAND_SOCKET: that one can be used once, and it is GDK's.
DisplayKind expected_display(const std::optional<std::string>& gdk_backend,
    const std::optional<std::string>& wayland_display, const std::optional<std::string>& display,
    const std::optional<std::string>& wayland_socket);

// What is known before the toolkit starts: the user's variables and what the display says.
struct EarlyRenderingInputs {
    std::optional<std::string> gsk_renderer;    // GSK_RENDERER
    std::optional<std::string> disable_dmabuf;  // WEBKIT_DISABLE_DMABUF_RENDERER
    std::optional<std::string> gdk_debug;       // GDK_DEBUG
    // Whether the display that GDK will open offers any way to share GPU buffers: an X server
    // DRI3, DRI2 or NVIDIA's NV-GLX, a Wayland compositor linux-dmabuf, wl_drm or EGLStream. Without
    // any, every GL there is software. nullopt when it was not asked or could not be reached.
    std::optional<bool> direct_rendering;
    std::optional<std::string> render_device;  // WEBKIT_WEB_RENDER_DEVICE_FILE
};

struct EarlyRendering {
    // The whole decision when the display alone settles it: a display without any direct
    // rendering can only give software GL, so nothing needs a GL context to find that out.
    // nullopt: a GL probe after the toolkit has started decides (decide_rendering).
    std::optional<RenderingDecision> decision;
    // GDK_DEBUG to set before the toolkit starts: the user's flags and "gl-disable", so that GDK
    // sets up no GL at all where every GL would be software and nothing draws with it.
    std::optional<std::string> gdk_debug;
    // WEBKIT_WEB_RENDER_DEVICE_FILE to set before the first web process starts: a device that is
    // no GPU. Left unset, WebKit opens an EGL display in this process only to ask it for its GPU's
    // render node, which loads Mesa's software driver and LLVM (about 20 MiB, and time before the
    // web process starts) to learn that there is none.
    std::optional<std::string> render_device;

    bool operator==(const EarlyRendering&) const = default;
};

EarlyRendering decide_rendering_early(const EarlyRenderingInputs& inputs);

// Fills the NVIDIA fields from what the kernel says (/sys/module), or from a copy of its module
// directory.
void read_nvidia_drm(RenderingInputs& inputs);
void read_nvidia_drm(RenderingInputs& inputs, const std::filesystem::path& modules);

}  // namespace vorblin::shell
