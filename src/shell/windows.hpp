// Windows: how one is described when it is created, and the operations on the open ones by label.
#pragma once

#include <string>
#include <string_view>

namespace vorblin::shell {

// One window as the shell creates it, from the configuration or at run time.
struct WindowSpec {
    std::string label;
    // What the web view loads: an absolute URL (an asset URL of the embedded-asset protocol
    // or an external page).
    std::string url;
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    // Only the window that shows the launcher page may reach the command handler. It takes no
    // file drops either; every other window lets them reach its page, as a browser would.
    bool launcher = false;
};

// Window operations by label. Every call may be made from any thread: it is carried out on
// the event loop and waits for it there. Each returns plain success; a label that names no
// window counts as failure. Once the event loop has ended, every call fails at once, so a
// worker that still holds the Backend lock can never wait on a loop that no longer runs.
class Windows {
public:
    virtual ~Windows() = default;
    virtual bool exists(std::string_view label) = 0;
    virtual bool show(std::string_view label) = 0;
    virtual bool focus(std::string_view label) = 0;
    virtual bool close(std::string_view label) = 0;
    virtual bool navigate(std::string_view label, std::string_view url) = 0;
    // Fails when a window with the same label exists already.
    virtual bool create(const WindowSpec& blueprint) = 0;
    // Lets the window's next show and focus use the activation token that a later launch
    // brought from its launcher, so that the desktop lets it come to the front. The token is
    // never logged. Where the platform has no such tokens this only looks the window up.
    virtual bool set_activation_token(std::string_view label, std::string_view /*token*/)
    {
        return exists(label);
    }
};

}  // namespace vorblin::shell
