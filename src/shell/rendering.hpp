// How the web views should render on this machine: one decision from what the machine offers
// (the GL driver, the NVIDIA kernel module) and what the user has set, made before the first
// window is drawn and the first web process starts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Fills the NVIDIA fields from what the kernel says (platform::gpu_facts), or from a copy of its
// module directory.
void read_nvidia_drm(RenderingInputs& inputs);
void read_nvidia_drm(RenderingInputs& inputs, const std::filesystem::path& modules);

}  // namespace vorblin::shell
