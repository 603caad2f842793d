#include "shell/gtk/rendering.hpp"

#include <epoxy/gl.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "shell/glib_ptr.hpp"
#include "shell/gtk/early_rendering.hpp"

namespace vorblin::shell::gtk {

namespace {

std::optional<std::string> environment(const char* name)
{
    const char* value = g_getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

std::optional<std::string> gl_string(GLenum name)
{
    const auto* text = reinterpret_cast<const char*>(glGetString(name));
    return text ? std::optional<std::string>(text) : std::nullopt;
}

// The renderer and vendor of a GL context on the default display, as GTK would get one; none
// when the display offers no GL at all (which GTK also renders in software).
void probe_gl(RenderingInputs& inputs)
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return;
    GError* raw_error = nullptr;
    auto context = GRef<GdkGLContext>::adopt(gdk_display_create_gl_context(display, &raw_error));
    g_clear_error(&raw_error);
    if (!context || !gdk_gl_context_realize(context.get(), &raw_error)) {
        g_clear_error(&raw_error);
        return;
    }
    gdk_gl_context_make_current(context.get());
    inputs.gl_renderer = gl_string(GL_RENDERER);
    inputs.gl_vendor = gl_string(GL_VENDOR);
    gdk_gl_context_clear_current();
}

RenderingDecision decide_and_apply()
{
    RenderingInputs inputs;
    inputs.gsk_renderer = environment("GSK_RENDERER");
    inputs.disable_dmabuf = environment("WEBKIT_DISABLE_DMABUF_RENDERER");
    const gint64 probe_start = g_get_monotonic_time();
    probe_gl(inputs);
    const gint64 probe_us = g_get_monotonic_time() - probe_start;
    read_nvidia_drm(inputs);
    auto decision = decide_rendering(inputs);
    // GTK reads GSK_RENDERER when it makes the first window's renderer, WebKit its variable when
    // the web context is made: both come after this.
    if (decision.gsk_renderer)
        g_setenv("GSK_RENDERER", decision.gsk_renderer->c_str(), TRUE);
    if (decision.disable_dmabuf_renderer)
        g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
    g_debug("GL %s (%s, probed in %.1f ms): %s, acceleration %s, GSK renderer %s, DMA-BUF renderer %s",
        inputs.gl_renderer.value_or("none").c_str(), inputs.gl_vendor.value_or("?").c_str(),
        static_cast<double>(probe_us) / 1000.0, decision.software_gl ? "software" : "hardware",
        decision.policy == AccelerationPolicy::Never ? "never" : "default",
        decision.gsk_renderer.value_or("unchanged").c_str(),
        decision.disable_dmabuf_renderer ? "off" : "unchanged");
    return decision;
}

}  // namespace

const RenderingDecision& rendering_decision()
{
    // Where the display settled it before gtk_init, no GL context is made to ask again.
    static const RenderingDecision decision
        = early_rendering_decision() ? *early_rendering_decision() : decide_and_apply();
    return decision;
}

void apply_rendering(WebKitSettings* settings)
{
    if (rendering_decision().policy == AccelerationPolicy::Never)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace vorblin::shell::gtk
