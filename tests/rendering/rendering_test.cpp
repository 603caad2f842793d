/*
 * Checks the rules that choose between software and hardware rendering, as tables of inputs and
 * expected decisions that need no display or GPU. The helpers gl, nvidia and with_env build
 * inputs, and software and hardware build expected results, so a row states only what sets it
 * apart. Decisions come in two stages: decide_rendering_early works from the user's variables and
 * the answer about direct rendering, decide_rendering from the GL strings and the nvidia_drm
 * state. read_nvidia_drm fills that state from a directory, which one test builds step by step in
 * a scratch folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "../support/temp_dir.hpp"
#include "shell/gtk/rendering_rule.hpp"

namespace {

using vorblin::shell::AccelerationPolicy;
using vorblin::shell::decide_rendering;
using vorblin::shell::RenderingDecision;
using vorblin::shell::RenderingInputs;

constexpr auto Never = AccelerationPolicy::Never;
constexpr auto Default = AccelerationPolicy::EngineDefault;
// An unset variable is not the same as an empty one: an empty GSK_RENDERER still counts as the
// user's choice, while an unset one lets the rule pick cairo on software GL.
const std::optional<std::string> unset;

struct Case {
    const char* name;
    RenderingInputs inputs;
    RenderingDecision expected;
};

// Leaves the environment and nvidia_drm fields at their defaults, so a row built with this alone
// tests the GL strings. Pass unset for both arguments to describe a missing GL context.
RenderingInputs gl(std::optional<std::string> renderer, std::optional<std::string> vendor = "Mesa")
{
    RenderingInputs inputs;
    inputs.gl_renderer = std::move(renderer);
    inputs.gl_vendor = std::move(vendor);
    return inputs;
}

// Takes the inputs by value, so it can wrap the result of gl or nvidia. It overwrites both
// variables, so an argument of unset clears whatever was there before.
RenderingInputs with_env(
    RenderingInputs inputs, std::optional<std::string> gsk, std::optional<std::string> dmabuf)
{
    inputs.gsk_renderer = std::move(gsk);
    inputs.disable_dmabuf = std::move(dmabuf);
    return inputs;
}

// The modeset text is passed on raw, as the kernel module's parameter file holds it, with or
// without a newline: N with a newline and a plain N must give the same decision. Unset means that
// the value could not be read, which the table treats like N.
RenderingInputs nvidia(std::optional<std::string> modeset, bool loaded = true)
{
    auto inputs = gl("NVIDIA GeForce RTX 3060/PCIe/SSE2", "NVIDIA Corporation");
    inputs.nvidia_drm_loaded = loaded;
    inputs.nvidia_drm_modeset = std::move(modeset);
    return inputs;
}

// An empty gsk means that the rule leaves GSK_RENDERER alone, as it must when the user has set it.
// no_dmabuf is false throughout the table for decide_rendering, but true in the early table unless
// the user set the DMA-BUF variable.
RenderingDecision software(AccelerationPolicy policy, std::optional<std::string> gsk, bool no_dmabuf = false)
{
    return RenderingDecision { true, policy, std::move(gsk), no_dmabuf };
}

// On a GPU the rule writes no GSK_RENDERER and keeps the engine's policy, so the DMA-BUF switch is
// the only thing that can differ between rows.
RenderingDecision hardware(bool no_dmabuf = false)
{
    return RenderingDecision { false, Default, std::nullopt, no_dmabuf };
}

TEST(RenderingDecision, Table)
{
    // The DMA-BUF variable has three states on software GL. Unset and 1 both give the policy
    // Never; an explicit 0 asks for the DMA-BUF renderer and gives EngineDefault, though
    // GSK_RENDERER still becomes cairo. On NVIDIA with modeset N, both 0 and 1 turn the expected
    // switch from true to false, because the user's value stands.
    const Case cases[] = {
        // Software GL, as under Xvfb or in a virtual machine without a GPU.
        { "llvmpipe", gl("llvmpipe (LLVM 15.0.6, 256 bits)"), software(Never, "cairo") },
        { "softpipe", gl("softpipe"), software(Never, "cairo") },
        { "swrast", gl("Mesa X11 swrast"), software(Never, "cairo") },
        { "software in the name", gl("Software Rasterizer", "Mesa Project"), software(Never, "cairo") },
        { "upper case", gl("LLVMPIPE"), software(Never, "cairo") },
        { "no GL context at all", gl(unset, unset), software(Never, "cairo") },
        { "empty renderer string", gl("  "), software(Never, "cairo") },
        // Real GPUs keep the engine's defaults.
        { "Intel", gl("Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "Intel"), hardware() },
        { "AMD", gl("AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0)", "AMD"), hardware() },
        { "nouveau is Mesa, not the proprietary driver", gl("NV136", "nouveau"), hardware() },
        { "virgl", gl("virgl (Intel(R) UHD Graphics)", "Mesa"), hardware() },
        // The proprietary NVIDIA driver without kernel mode setting shows blank windows.
        { "NVIDIA, modeset N", nvidia("N\n"), hardware(true) },
        { "NVIDIA, modeset Y", nvidia("Y\n"), hardware() },
        { "NVIDIA, modeset 1", nvidia("1"), hardware() },
        { "NVIDIA, modeset unreadable", nvidia(unset), hardware(true) },
        { "NVIDIA vendor, module not loaded", nvidia(unset, false), hardware(true) },
        { "nvidia_drm without modeset, other GL (hybrid)",
            [] {
                // The GL strings name the Intel GPU, so only the module state can trigger the
                // switch here. A check of the renderer or vendor alone would miss this machine.
                auto inputs = gl("Mesa Intel(R) UHD Graphics 630", "Intel");
                inputs.nvidia_drm_loaded = true;
                inputs.nvidia_drm_modeset = "N";
                return inputs;
            }(),
            hardware(true) },
        // The user's own variables win.
        { "user GSK_RENDERER on software GL", with_env(gl("llvmpipe"), "ngl", unset),
            software(Never, unset) },
        { "user GSK_RENDERER empty is still the user's", with_env(gl("llvmpipe"), "", unset),
            software(Never, unset) },
        { "explicit DMA-BUF 0 on software GL keeps the engine's policy", with_env(gl("llvmpipe"), unset, "0"),
            software(Default, "cairo") },
        { "DMA-BUF 1 on software GL", with_env(gl("llvmpipe"), unset, "1"), software(Never, "cairo") },
        { "explicit DMA-BUF 0 on NVIDIA without modeset", with_env(nvidia("N"), unset, "0"), hardware() },
        { "user DMA-BUF 1 on NVIDIA is left alone", with_env(nvidia("N"), unset, "1"), hardware() },
        { "user GSK_RENDERER on a GPU", with_env(gl("AMD Radeon"), "vulkan", unset), hardware() },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fields are compared one by one, so a failure names the field as well as the row.
        auto got = decide_rendering(c.inputs);
        EXPECT_EQ(got.software_gl, c.expected.software_gl);
        EXPECT_EQ(got.policy, c.expected.policy);
        EXPECT_EQ(got.gsk_renderer, c.expected.gsk_renderer);
        EXPECT_EQ(got.disable_dmabuf_renderer, c.expected.disable_dmabuf_renderer);
    }
}

TEST(RenderingDecision, ReadsTheNvidiaModuleFromSysfs)
{
    vorblin::testing::TempDir scratch("vorblin-rendering");
    const auto modules = scratch.path();
    RenderingInputs inputs;
    // The directory is still empty, and a missing nvidia_drm entry must read as not loaded rather
    // than fail.
    vorblin::shell::read_nvidia_drm(inputs, modules);
    EXPECT_FALSE(inputs.nvidia_drm_loaded);

    // The module's directory alone proves that it is loaded. Without the parameters file modeset
    // stays empty, the state the table calls unreadable.
    std::filesystem::create_directories(modules / "nvidia_drm");
    vorblin::shell::read_nvidia_drm(inputs, modules);
    EXPECT_TRUE(inputs.nvidia_drm_loaded);
    EXPECT_FALSE(inputs.nvidia_drm_modeset);

    std::filesystem::create_directories(modules / "nvidia_drm" / "parameters");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before read_nvidia_drm opens it.
    std::ofstream(modules / "nvidia_drm" / "parameters" / "modeset") << "N\n";
    vorblin::shell::read_nvidia_drm(inputs, modules);
    // ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(inputs.nvidia_drm_modeset);
    EXPECT_EQ(*inputs.nvidia_drm_modeset, "N\n");
    // Reading the module leaves the renderer unset, and the table counts a missing renderer as
    // software GL. Naming a GPU here takes the decision down the hardware path.
    inputs.gl_renderer = "NVIDIA GeForce GTX 1080/PCIe/SSE2";
    EXPECT_TRUE(decide_rendering(inputs).disable_dmabuf_renderer);
}

// Before the toolkit starts: which display GDK will open, and what an X server without direct
// rendering settles at once.
TEST(RenderingDecision, DisplayGdkWillOpen)
{
    using vorblin::shell::DisplayKind;
    using vorblin::shell::expected_display;
    struct DisplayCase {
        const char* name;
        std::optional<std::string> backend, wayland, x;
        DisplayKind expected;
        std::optional<std::string> socket = std::nullopt;
    };
    // The backend's first entry is trimmed and compared without regard to case, so " X11 ,wayland"
    // gives X11. A chosen backend is not replaced by another: x11 without DISPLAY is Unknown even
    // when WAYLAND_DISPLAY is set. A WAYLAND_SOCKET makes the answer Unknown unless the backend is
    // x11.
    const DisplayCase cases[] = {
        { "X only", unset, unset, ":0", DisplayKind::X11 },
        { "Wayland first, as GDK tries it", unset, "wayland-0", ":0", DisplayKind::Wayland },
        { "empty WAYLAND_DISPLAY is none", unset, "", ":1", DisplayKind::X11 },
        { "GDK_BACKEND=x11 under Wayland", "x11", "wayland-0", ":0", DisplayKind::X11 },
        { "GDK_BACKEND=x11 without DISPLAY", "x11", "wayland-0", unset, DisplayKind::Unknown },
        { "GDK_BACKEND list: its first entry", " X11 ,wayland", "wayland-0", ":0", DisplayKind::X11 },
        { "GDK_BACKEND=wayland", "wayland", unset, ":0", DisplayKind::Wayland },
        { "GDK_BACKEND=* lets GDK choose", "*", unset, ":0", DisplayKind::X11 },
        { "another backend", "broadway", unset, ":0", DisplayKind::Unknown },
        { "nothing at all", unset, unset, unset, DisplayKind::Unknown },
        // A connection handed down can be taken once, and GDK takes it.
        { "WAYLAND_SOCKET", unset, "wayland-0", ":0", DisplayKind::Unknown, "5" },
        { "WAYLAND_SOCKET with GDK_BACKEND=wayland", "wayland", unset, unset, DisplayKind::Unknown, "5" },
        { "WAYLAND_SOCKET, GDK_BACKEND=x11", "x11", unset, ":0", DisplayKind::X11, "5" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expected_display(c.backend, c.wayland, c.x, c.socket), c.expected);
    }
}

TEST(RenderingDecision, EarlyTable)
{
    using vorblin::shell::decide_rendering_early;
    using vorblin::shell::EarlyRendering;
    using vorblin::shell::EarlyRenderingInputs;
    // The order of arguments differs from the order of the fields: direct comes first here, since
    // each row sets it, but fourth in EarlyRenderingInputs. The braces fill fields by position, so
    // a new or moved field has to be followed here.
    auto display = [](std::optional<bool> direct, std::optional<std::string> gsk = unset,
                       std::optional<std::string> dmabuf = unset, std::optional<std::string> debug = unset,
                       std::optional<std::string> device = unset) {
        return EarlyRenderingInputs { std::move(gsk), std::move(dmabuf), std::move(debug), direct,
            std::move(device) };
    };
    // For debug and device, unset means that the variable is not to be written, not that it should
    // be cleared.
    auto settled = [](RenderingDecision decision, std::optional<std::string> debug,
                       std::optional<std::string> device) {
        return EarlyRendering { std::move(decision), std::move(debug), std::move(device) };
    };
    const std::optional<std::string> no_gpu = "/dev/null";
    // gl-disable is appended after a comma, so events becomes events,gl-disable. In
    // misc:GL-disable it is found despite the colon and the capitals, and nothing is written. The
    // render device is set only where GL is off and the user named none.
    const struct {
        const char* name;
        EarlyRenderingInputs inputs;
        EarlyRendering expected;
    } cases[] = {
        // DRI3, DRI2 or NV-GLX present, or nobody asked (Wayland, no reachable X server): the GL
        // probe after gtk_init decides, and nothing is written now.
        { "direct rendering offered", display(true), EarlyRendering {} },
        { "not asked", display(std::nullopt), EarlyRendering {} },
        { "not asked, user variables", display(std::nullopt, "cairo", "1", "misc"), EarlyRendering {} },
        // None of them: only software GL is possible, so GL is set up by nobody.
        { "software only", display(false), settled(software(Never, "cairo", true), "gl-disable", no_gpu) },
        { "software only, user GDK_DEBUG kept", display(false, unset, unset, "events"),
            settled(software(Never, "cairo", true), "events,gl-disable", no_gpu) },
        { "software only, gl-disable already there", display(false, unset, unset, "misc:GL-disable"),
            settled(software(Never, "cairo", true), unset, no_gpu) },
        { "software only, user GSK_RENDERER=cairo", display(false, "cairo"),
            settled(software(Never, unset, true), "gl-disable", no_gpu) },
        // A user who asked for something that draws with GL keeps GL.
        { "software only, user GSK_RENDERER=ngl", display(false, "ngl"),
            settled(software(Never, unset, true), unset, unset) },
        { "software only, user asks for the DMA-BUF renderer", display(false, unset, "0"),
            settled(software(Default, "cairo", false), unset, unset) },
        { "software only, user DMA-BUF 1", display(false, unset, "1"),
            settled(software(Never, "cairo", false), "gl-disable", no_gpu) },
        // The user's render node is theirs to choose.
        { "software only, user render node", display(false, unset, unset, unset, "/dev/dri/renderD129"),
            settled(software(Never, "cairo", true), "gl-disable", unset) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = decide_rendering_early(c.inputs);
        EXPECT_EQ(got.gdk_debug, c.expected.gdk_debug);
        EXPECT_EQ(got.render_device, c.expected.render_device);
        // Both sides must agree on whether there is a decision before either is dereferenced. A
        // mismatch ends the test, so later rows do not run.
        ASSERT_EQ(got.decision.has_value(), c.expected.decision.has_value());
        if (got.decision) {
            EXPECT_EQ(*got.decision, *c.expected.decision);
        }
    }
}

}  // namespace
