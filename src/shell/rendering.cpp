#include "shell/rendering.hpp"

#include <algorithm>
#include <cctype>

#include "shell/platform.hpp"

namespace vorblin::shell {

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    std::ranges::transform(
        out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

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

void take(RenderingInputs& inputs, platform::GpuFacts facts)
{
    inputs.nvidia_drm_loaded = facts.nvidia_drm_loaded;
    inputs.nvidia_drm_modeset = std::move(facts.nvidia_drm_modeset);
}

}  // namespace

void read_nvidia_drm(RenderingInputs& inputs)
{
    take(inputs, platform::gpu_facts());
}

void read_nvidia_drm(RenderingInputs& inputs, const std::filesystem::path& modules)
{
    take(inputs, platform::gpu_facts(modules));
}

}  // namespace vorblin::shell
