#include "shell/gtk/rendering_rule.hpp"

#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

#include "shell/text.hpp"

namespace vorblin::shell {

namespace {

std::string trimmed(std::string_view text)
{
    auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && space(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && space(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return std::string(text);
}

// The proprietary driver loads nvidia_drm and names itself as the GL vendor; nouveau is Mesa's.
bool nvidia_proprietary(const RenderingInputs& inputs)
{
    return inputs.nvidia_drm_loaded
        || (inputs.gl_vendor && lower(*inputs.gl_vendor).find("nvidia corporation") != std::string::npos);
}

bool nvidia_modeset(const RenderingInputs& inputs)
{
    if (!inputs.nvidia_drm_loaded || !inputs.nvidia_drm_modeset)
        return false;
    auto value = trimmed(*inputs.nvidia_drm_modeset);
    return value == "Y" || value == "y" || value == "1";
}

}  // namespace

bool is_software_gl(std::string_view renderer)
{
    auto name = lower(renderer);
    if (trimmed(name).empty())
        return true;
    for (std::string_view mark : { "llvmpipe", "softpipe", "swrast", "software" })
        if (name.find(mark) != std::string::npos)
            return true;
    return false;
}

RenderingDecision decide_rendering(const RenderingInputs& inputs)
{
    RenderingDecision decision;
    decision.software_gl = !inputs.gl_renderer || is_software_gl(*inputs.gl_renderer);
    const bool user_set_dmabuf = inputs.disable_dmabuf.has_value();
    // An explicit 0 asks for the engine's accelerated renderer, also on software GL.
    const bool user_wants_dmabuf = user_set_dmabuf && trimmed(*inputs.disable_dmabuf) == "0";

    if (decision.software_gl) {
        // Compositing through llvmpipe costs seconds of CPU before the first frame and the memory of
        // its buffers; painting in the web process draws the same page at once.
        if (!user_wants_dmabuf)
            decision.policy = AccelerationPolicy::Never;
        // GTK's GL renderer on a software rasteriser only adds a copy through llvmpipe.
        if (!inputs.gsk_renderer)
            decision.gsk_renderer = "cairo";
    }
    // Without kernel mode setting the proprietary driver cannot share DMA-BUF surfaces: the
    // window stays blank. The shared-memory renderer works there.
    if (nvidia_proprietary(inputs) && !nvidia_modeset(inputs) && !user_set_dmabuf)
        decision.disable_dmabuf_renderer = true;
    return decision;
}

namespace {

std::string first_entry(std::string_view list)
{
    return trimmed(list.substr(0, list.find(',')));
}

bool set_and_not_empty(const std::optional<std::string>& value)
{
    return value && !trimmed(*value).empty();
}

bool has_flag(std::string_view flags, std::string_view flag)
{
    while (!flags.empty()) {
        const auto end = flags.find_first_of(",:; ");
        if (lower(trimmed(flags.substr(0, end))) == flag)
            return true;
        if (end == std::string_view::npos)
            break;
        flags.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace

DisplayKind expected_display(const std::optional<std::string>& gdk_backend,
    const std::optional<std::string>& wayland_display, const std::optional<std::string>& display,
    const std::optional<std::string>& wayland_socket)
{
    const bool handed_socket = set_and_not_empty(wayland_socket);
    if (gdk_backend) {
        const auto first = lower(first_entry(*gdk_backend));
        if (first == "x11")
            return set_and_not_empty(display) ? DisplayKind::X11 : DisplayKind::Unknown;
        if (first == "wayland")
            return handed_socket ? DisplayKind::Unknown : DisplayKind::Wayland;
        // Another GDK backend, or a list GDK walks through itself.
        if (!first.empty() && first != "*")
            return DisplayKind::Unknown;
    }
    if (handed_socket)
        return DisplayKind::Unknown;
    if (set_and_not_empty(wayland_display))
        return DisplayKind::Wayland;
    if (set_and_not_empty(display))
        return DisplayKind::X11;
    return DisplayKind::Unknown;
}

EarlyRendering decide_rendering_early(const EarlyRenderingInputs& inputs)
{
    EarlyRendering early;
    if (inputs.direct_rendering != false)
        return early;
    RenderingInputs later;
    later.gsk_renderer = inputs.gsk_renderer;
    later.disable_dmabuf = inputs.disable_dmabuf;
    // No GL context: decide_rendering takes that as software, which it is here.
    auto decision = decide_rendering(later);
    const bool user_wants_dmabuf = inputs.disable_dmabuf && trimmed(*inputs.disable_dmabuf) == "0";
    // The DMA-BUF renderer composites through GL; on this display that is llvmpipe twice over.
    if (!inputs.disable_dmabuf)
        decision.disable_dmabuf_renderer = true;
    // GL stays available to whoever asked for something that draws with it: a GSK renderer of
    // the user's other than cairo, or the engine's accelerated renderer.
    const bool user_gl_renderer = inputs.gsk_renderer && lower(trimmed(*inputs.gsk_renderer)) != "cairo";
    if (!user_gl_renderer && !user_wants_dmabuf) {
        const std::string flags = inputs.gdk_debug.value_or("");
        if (!has_flag(flags, "gl-disable"))
            early.gdk_debug = trimmed(flags).empty() ? std::string("gl-disable") : flags + ",gl-disable";
        // With the DMA-BUF renderer off and the views painting without GL, the node would serve
        // only WebGL, and a display without direct rendering has none to give: WebGL runs on the
        // web process's own software GL either way.
        if (!inputs.render_device)
            early.render_device = "/dev/null";
    }
    early.decision = decision;
    return early;
}

void read_nvidia_drm(RenderingInputs& inputs)
{
    read_nvidia_drm(inputs, "/sys/module");
}

void read_nvidia_drm(RenderingInputs& inputs, const std::filesystem::path& modules)
{
    std::error_code error;
    const auto module = modules / "nvidia_drm";
    inputs.nvidia_drm_loaded = std::filesystem::is_directory(module, error);
    inputs.nvidia_drm_modeset.reset();
    if (!inputs.nvidia_drm_loaded)
        return;
    std::ifstream in(module / "parameters" / "modeset");
    if (in)
        inputs.nvidia_drm_modeset.emplace(
            std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vorblin::shell
