#include "shell/gtk/rendering.hpp"

#include <epoxy/gl.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <optional>
#include <string>

#include "shell/gtk/early_rendering.hpp"
#include "shell/gtk/glib_handles.hpp"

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

// What needs no display, read before the toolkit starts any thread.
struct EarlyFacts {
    bool read = false;
    RenderingInputs inputs;
    bool dmabuf_renderer_disabled = false;  // by us, before the toolkit
};

void read_early(EarlyFacts& early)
{
    early.inputs.gsk_renderer = environment("GSK_RENDERER");
    early.inputs.disable_dmabuf = environment("WEBKIT_DISABLE_DMABUF_RENDERER");
    read_nvidia_drm(early.inputs);
    early.read = true;
}

EarlyFacts& early_facts()
{
    static EarlyFacts facts;
    return facts;
}

RenderingDecision decide_and_apply()
{
    EarlyFacts& early = early_facts();
    if (!early.read)
        read_early(early);
    RenderingInputs inputs = early.inputs;
    const gint64 probe_start = g_get_monotonic_time();
    probe_gl(inputs);
    const gint64 probe_us = g_get_monotonic_time() - probe_start;
    auto decision = decide_rendering(inputs);
    // The environment is not ours to change any more: the toolkit and the GL driver run threads
    // that read it. GTK takes the display's renderer choice over GSK_RENDERER (the key its
    // inspector sets too) when it makes the first window's renderer, which comes after this.
    if (decision.gsk_renderer)
        g_object_set_data_full(G_OBJECT(gdk_display_get_default()), "gsk-renderer",
            g_strdup(decision.gsk_renderer->c_str()), g_free);
    // Only the GL vendor names the NVIDIA driver (its kernel module is not loaded): too late
    // for WebKit's variable, which the user can still set.
    if (decision.disable_dmabuf_renderer && !early.dmabuf_renderer_disabled)
        (void)std::fprintf(stderr,
            "Vorblin: Der NVIDIA-Treiber braucht möglicherweise die Darstellung ohne DMA-BUF. "
            "Bleiben die Fenster leer, starten Sie Vorblin mit WEBKIT_DISABLE_DMABUF_RENDERER=1.\n");
    decision.disable_dmabuf_renderer = early.dmabuf_renderer_disabled;
    g_debug("GL %s (%s, probed in %.1f ms): %s, acceleration %s, GSK renderer %s, DMA-BUF renderer %s",
        inputs.gl_renderer.value_or("none").c_str(), inputs.gl_vendor.value_or("?").c_str(),
        static_cast<double>(probe_us) / 1000.0, decision.software_gl ? "software" : "hardware",
        decision.policy == AccelerationPolicy::Never ? "never" : "default",
        decision.gsk_renderer.value_or("unchanged").c_str(),
        decision.disable_dmabuf_renderer ? "off" : "unchanged");
    return decision;
}

}  // namespace

void prepare_rendering_environment()
{
    EarlyFacts& early = early_facts();
    if (early.read)
        return;
    read_early(early);
    // Without a display's GL facts: what the kernel's modules and the user's variables decide.
    // WebKit reads its variable when the web context is made, and so do its child processes.
    if (decide_rendering(early.inputs).disable_dmabuf_renderer) {
        g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
        early.dmabuf_renderer_disabled = true;
    }
}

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
