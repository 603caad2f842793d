// Kept apart from the tests so that Xlib's macros meet no other header.
#include "startup_notification.hpp"

#include <X11/Xlib.h>

#include <cstring>
#include <map>

namespace vorblin::test {

struct StartupMessages::State {
    Display* display = nullptr;
    Atom begin = 0;
    Atom more = 0;
    // A message comes in pieces of 20 bytes per sending window, ended by a NUL.
    std::map<Window, std::string> partial;
    std::vector<std::string> complete;
};

StartupMessages::StartupMessages() : state_(std::make_unique<State>())
{
    state_->display = XOpenDisplay(nullptr);
    if (!state_->display)
        return;
    state_->begin = XInternAtom(state_->display, "_NET_STARTUP_INFO_BEGIN", False);
    state_->more = XInternAtom(state_->display, "_NET_STARTUP_INFO", False);
    // Startup messages go to the root window with the property-change mask.
    XSelectInput(state_->display, DefaultRootWindow(state_->display), PropertyChangeMask);
    XSync(state_->display, False);
}

StartupMessages::~StartupMessages()
{
    if (state_->display)
        XCloseDisplay(state_->display);
}

bool StartupMessages::ok() const
{
    return state_->display != nullptr;
}

const std::vector<std::string>& StartupMessages::messages()
{
    if (!state_->display)
        return state_->complete;
    while (XPending(state_->display) > 0) {
        XEvent event;
        XNextEvent(state_->display, &event);
        if (event.type != ClientMessage || event.xclient.format != 8)
            continue;
        const auto type = event.xclient.message_type;
        if (type != state_->begin && type != state_->more)
            continue;
        auto& text = state_->partial[event.xclient.window];
        if (type == state_->begin)
            text.clear();
        const char* bytes = event.xclient.data.b;
        const std::size_t length = strnlen(bytes, 20);
        text.append(bytes, length);
        if (length < 20) {
            state_->complete.push_back(text);
            state_->partial.erase(event.xclient.window);
        }
    }
    return state_->complete;
}

}  // namespace vorblin::test
