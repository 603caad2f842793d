// A stand-in for the program a user starts Vorblin from on Wayland (a terminal, a launcher): a
// window of its own that takes the keyboard focus, and an activation token that it asks the
// compositor for with the serial of that focus, as a launcher does for the program it starts.
// It tells on standard output what happens to it, a line each:
//   focus            the window has the keyboard focus
//   token <TOKEN>    the token for the program to start (XDG_ACTIVATION_TOKEN)
//   leave            the window lost the keyboard focus
// and ends when its standard input is closed, or when the compositor goes.
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <wayland-client.h>

#include "xdg-activation-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace {

constexpr int width = 320;
constexpr int height = 240;

// One instance lives on main's stack and is handed to the listeners as their user data. A null
// pointer means that the object was not announced or not yet made, and the handlers test some of
// these to do a step once.
struct Starter {
    wl_display* display = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    wl_seat* seat = nullptr;
    wl_keyboard* keyboard = nullptr;
    xdg_wm_base* shell = nullptr;
    xdg_activation_v1* activation = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* shell_surface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    wl_buffer* buffer = nullptr;
    // Set with the first token request and never cleared, so a focus that comes back prints
    // "focus" again but asks for no second token.
    bool asked = false;
    bool closed = false;
};

// Flushes after each line because stdout is fully buffered when it is a pipe, and a reader waiting
// for "focus" would otherwise see nothing until the program ends.
void say(std::string_view line)
{
    std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stdout);
}

wl_buffer* grey_buffer(wl_shm* shm)
{
    // XRGB8888 takes 4 bytes a pixel: 320 * 4 = 1280 bytes a row, and 1280 * 240 = 307200 bytes in
    // all.
    const int stride = width * 4;
    const int size = stride * height;
    const int fd = memfd_create("starter", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, size) != 0)
        return nullptr;
    // MAP_SHARED makes the pixels visible to the compositor, which maps the same memory through
    // the descriptor. If the mapping fails, the file keeps the zeros from ftruncate and the window
    // is black instead of grey.
    void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels != MAP_FAILED) {
        std::memset(pixels, 0x80, size);
        munmap(pixels, size);
    }
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    // The buffer keeps the pool's memory alive, and libwayland duplicated the descriptor when the
    // pool was requested, so both can go here.
    wl_shm_pool_destroy(pool);
    close(fd);
    return buffer;
}

void token_done(void*, xdg_activation_token_v1* token, const char* value)
{
    say(std::string("token ") + value);
    xdg_activation_token_v1_destroy(token);
}
const xdg_activation_token_v1_listener token_listener { token_done };

void keyboard_keymap(void*, wl_keyboard*, uint32_t, int fd, uint32_t)
{
    // The descriptor belongs to the client once the event arrives; unclosed, one would leak with
    // every keymap.
    close(fd);
}
void keyboard_enter(void* data, wl_keyboard*, uint32_t serial, wl_surface* surface, wl_array*)
{
    auto* starter = static_cast<Starter*>(data);
    if (surface != starter->surface)
        return;
    say("focus");
    if (starter->asked || !starter->activation)
        return;
    starter->asked = true;
    // What a launcher does for the program it starts: the token names the surface that has the
    // focus and the serial of the event that gave it, so the compositor may let the new program
    // take the focus over.
    auto* token = xdg_activation_v1_get_activation_token(starter->activation);
    // The answer comes to token_done in a later dispatch, after main's loop has flushed these
    // requests. Serial and surface must be set before the commit, which ends the setup of the
    // token.
    xdg_activation_token_v1_add_listener(token, &token_listener, starter);
    xdg_activation_token_v1_set_serial(token, serial, starter->seat);
    xdg_activation_token_v1_set_surface(token, starter->surface);
    xdg_activation_token_v1_commit(token);
}
void keyboard_leave(void* data, wl_keyboard*, uint32_t, wl_surface* surface)
{
    if (surface == static_cast<Starter*>(data)->surface)
        say("leave");
}
// Handlers with an empty body are still needed: libwayland aborts when an event arrives whose
// listener entry is null.
void keyboard_key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t)
{
}
void keyboard_modifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)
{
}
void keyboard_repeat(void*, wl_keyboard*, int32_t, int32_t)
{
}
const wl_keyboard_listener keyboard_listener { keyboard_keymap, keyboard_enter, keyboard_leave, keyboard_key,
    keyboard_modifiers, keyboard_repeat };

void seat_capabilities(void* data, wl_seat* seat, uint32_t capabilities)
{
    auto* starter = static_cast<Starter*>(data);
    // Capabilities may be announced more than once; the null check keeps it to one keyboard
    // object, so each focus change is reported once.
    if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && !starter->keyboard) {
        starter->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(starter->keyboard, &keyboard_listener, starter);
    }
}
void seat_name(void*, wl_seat*, const char*)
{
}
const wl_seat_listener seat_listener { seat_capabilities, seat_name };

void shell_ping(void*, xdg_wm_base* shell, uint32_t serial)
{
    xdg_wm_base_pong(shell, serial);
}
const xdg_wm_base_listener shell_listener { shell_ping };

// The configure must be acknowledged before the commit that answers it. The buffer is made on the
// first configure and attached again on later ones, always at 320 by 240, since toplevel_configure
// ignores the size it is offered.
void surface_configure(void* data, xdg_surface* shell_surface, uint32_t serial)
{
    auto* starter = static_cast<Starter*>(data);
    xdg_surface_ack_configure(shell_surface, serial);
    if (!starter->buffer)
        starter->buffer = grey_buffer(starter->shm);
    wl_surface_attach(starter->surface, starter->buffer, 0, 0);
    wl_surface_damage(starter->surface, 0, 0, width, height);
    wl_surface_commit(starter->surface);
}
const xdg_surface_listener surface_listener { surface_configure };

void toplevel_configure(void*, xdg_toplevel*, int32_t, int32_t, wl_array*)
{
}
void toplevel_close(void* data, xdg_toplevel*)
{
    static_cast<Starter*>(data)->closed = true;
}
// This event and the next came with later versions of xdg_toplevel than the version 1 bound in
// global(); the functions fill the listener's slots.
void toplevel_bounds(void*, xdg_toplevel*, int32_t, int32_t)
{
}
void toplevel_capabilities(void*, xdg_toplevel*, wl_array*)
{
}
const xdg_toplevel_listener toplevel_listener { toplevel_configure, toplevel_close, toplevel_bounds,
    toplevel_capabilities };

// Runs once for each global the compositor announces, and binds those whose interface name
// matches; the others are passed over.
void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t)
{
    auto* starter = static_cast<Starter*>(data);
    const std::string_view which = interface;
    if (which == wl_compositor_interface.name)
        starter->compositor
            = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    else if (which == wl_shm_interface.name)
        starter->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    else if (which == wl_seat_interface.name && !starter->seat) {
        // Only the first seat is used. Its listener is added at once, because events for an object
        // without a listener are dropped.
        starter->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 4));
        wl_seat_add_listener(starter->seat, &seat_listener, starter);
    } else if (which == xdg_wm_base_interface.name) {
        starter->shell
            = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        xdg_wm_base_add_listener(starter->shell, &shell_listener, starter);
    } else if (which == xdg_activation_v1_interface.name)
        starter->activation = static_cast<xdg_activation_v1*>(
            wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
}
void global_remove(void*, wl_registry*, uint32_t)
{
}
const wl_registry_listener registry_listener { global, global_remove };

}  // namespace

int main()
{
    Starter starter;
    starter.display = wl_display_connect(nullptr);
    if (!starter.display) {
        std::fprintf(stderr, "wayland-starter: no Wayland display\n");
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(starter.display);
    wl_registry_add_listener(registry, &registry_listener, &starter);
    // Blocks until the compositor has answered everything sent so far, so global() has run for
    // each existing global before the check below.
    wl_display_roundtrip(starter.display);
    if (!starter.compositor || !starter.shm || !starter.shell || !starter.seat || !starter.activation) {
        std::fprintf(stderr, "wayland-starter: the compositor lacks a global this needs\n");
        return 1;
    }
    starter.surface = wl_compositor_create_surface(starter.compositor);
    starter.shell_surface = xdg_wm_base_get_xdg_surface(starter.shell, starter.surface);
    xdg_surface_add_listener(starter.shell_surface, &surface_listener, &starter);
    starter.toplevel = xdg_surface_get_toplevel(starter.shell_surface);
    xdg_toplevel_add_listener(starter.toplevel, &toplevel_listener, &starter);
    xdg_toplevel_set_title(starter.toplevel, "Starter");
    xdg_toplevel_set_app_id(starter.toplevel, "de.vorblin.test.starter");
    // This first commit carries no buffer: it asks for the initial configure, and attaching a
    // buffer earlier is a protocol error. The window appears once surface_configure has drawn it.
    wl_surface_commit(starter.surface);

    pollfd fds[2] { { wl_display_get_fd(starter.display), POLLIN, 0 }, { STDIN_FILENO, POLLIN, 0 } };
    while (!starter.closed) {
        // Preparing fails while events are still queued, so they are dispatched first; otherwise
        // poll could sleep with work waiting.
        while (wl_display_prepare_read(starter.display) != 0)
            wl_display_dispatch_pending(starter.display);
        // Sends what the handlers requested before sleeping. EAGAIN means the socket is full, and
        // the rest stays queued for a later pass.
        if (wl_display_flush(starter.display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(starter.display);
            break;
        }
        if (poll(fds, 2, -1) < 0) {
            // Each prepared read has to end in either a read or a cancel, on every path out of
            // this pass.
            wl_display_cancel_read(starter.display);
            if (errno == EINTR)
                continue;
            break;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            if (wl_display_read_events(starter.display) < 0)
                break;
        } else
            wl_display_cancel_read(starter.display);
        // The handlers run here. The hangup check comes after it, so events that arrived together
        // with the hangup are still reported.
        if (wl_display_dispatch_pending(starter.display) < 0)
            break;
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0)
            break;
        // A closed pipe may report POLLHUP without POLLIN, so both lead to the read. A byte that
        // arrives is discarded; 0 at end of input, or an error, ends the loop.
        if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            char byte;
            if (read(STDIN_FILENO, &byte, 1) <= 0)
                break;
        }
    }
    // Closing the connection makes the compositor drop the window and everything else this client
    // created.
    wl_display_disconnect(starter.display);
    return 0;
}
