// Which targets of a page's links stay in the app's window, which go to the desktop (the
// user's default browser, mail program or another handler of the scheme) and which are
// refused. Plain rules on parsed URLs, so that every platform's web view applies the same
// ones and tests need no display.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "shell/page_guard.hpp"

namespace vorblin::shell {

enum class LinkVerdict {
    Stay,         // the view goes there, under the page rules of page_guard.hpp
    OpenOutside,  // the desktop's handler of the target opens it; the view stays where it is
    Refuse,       // nothing happens, and no error page takes the app's place
};

// How the engine says a navigation came about.
enum class NavigationCause {
    LinkClick,
    FormSubmission,
    Redirect,  // a server's redirect of a load already under way
    History,   // back, forward or reload: the view has been there before
    Other,     // a script, or the shell's own load
};

struct LinkRequest {
    ViewRole role = ViewRole::Other;
    // A new window: a link with a target no frame has (_blank), or window.open.
    bool new_window = false;
    NavigationCause cause = NavigationCause::Other;
    std::string_view target;
    // The URL the shell opened the window on: the server window's server. Unused for the
    // launcher window, whose frame's server is always on this computer's loopback address.
    std::string_view app_url;
    // What the view's main frame shows now.
    std::string_view shown;
    // The user's click or key press led to the navigation (the engine's user activation).
    bool user_gesture = false;
    // A form's post: what the user typed travels in the request's body, not in its address.
    bool sends_body = false;
};

// The verdict before any rate limit.
//
// What stays, under the page rules of page_guard.hpp (and, in the launcher window, the launcher
// page's frame rule, which lets its frame show only this computer's loopback server):
// - the app's own pages: in the launcher window plain http on 127.0.0.1 (any port: the local
//   server's changes with every start) and the launcher's pages; in the server window the
//   server's origin and the origin the window shows at the moment (an identity provider's
//   sign-in page during a sign-in);
// - every navigation the user did not click: redirects, form submissions, scripts without a
//   user gesture, back, forward and reload. Sign-ins travel to an identity provider and back
//   this way, and pages load their frames this way;
// - the views' own documents (about:, data:, blob:), as page_guard decides.
// Every other http or https target that the user clicked, and every click on a link of another
// scheme the desktop may handle (mailto:, tel:, ...), goes outside; a new window always goes
// outside, since the shell opens no windows for pages. Without a user gesture nothing goes
// outside. file:, javascript:, data:, blob:, about: and the shell's own schemes never do.
// A post never goes outside: the desktop is handed an address only, so the form's content would
// be lost, or (as an address) land in the browser's history and the other site's logs.
LinkVerdict link_verdict(const LinkRequest& request);

// At most `limit` openings outside within any `window` of time: a page that turns one click
// into many gets a few, not a flood of browser tabs.
class OutsideLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t limit = 3;
    static constexpr std::chrono::milliseconds window { 1000 };

    // Whether an opening at `now` is let through; counts it if so.
    bool admit(Clock::time_point now);

private:
    std::array<Clock::time_point, limit> recent_ {};
    std::size_t count_ = 0;
    std::size_t next_ = 0;
};

// The verdict with the rate limit applied at `now`: an opening over the limit is refused.
LinkVerdict decide_link(const LinkRequest& request, OutsideLimit& limit, OutsideLimit::Clock::time_point now);

// A script for the frames of the launcher window, in a script world of its own that pages
// cannot reach. The launcher page's frame rule stops a frame's navigation to another site
// inside the engine, before any navigation decision would see it; a link the user clicks
// there is turned into a new-window request, which that rule does not cover and whose
// decision sends it outside. Links to the frame's own origin, links a page handles itself
// and the schemes that never go outside are left alone.
// The launcher page's own frames (the workspace) do the same with every other navigation to
// another site that the engine announces before that rule stops it (its `navigate` event: a
// script's `location.href = ...` or `location.assign()`, a form sent by GET with its fields in
// the address), so that the decision above, with the engine's own word on the user's gesture,
// is the gate; a navigation nobody clicked for goes nowhere (the engine opens no popup without
// a gesture, and the decision would refuse one). A form's post to another site is stopped and
// reported to the shell (`frame_post_handler`) with the site's origin: the page stays as it is.
// The script's listener runs before the page's own, so a page that cancels its own navigation
// to another site in its `navigate` handler does not keep it from the browser. Frames inside
// the server's pages are under the server page's rules and keep their own navigations.
// The same script answers the launcher page's question whether a frame has unsaved changes:
// the engine lets no frame of another origin ask before closing, so the shell asks for it.
// A frame the user has used answers by running its page's beforeunload handlers.
std::string_view frame_link_script();
// The body of an async function for the launcher page's own frame in that script world: true
// when one of its frames has unsaved changes.
std::string_view frames_leave_question();
inline constexpr std::string_view frame_link_world = "vorblin-links";
// The script message channel, in that world, of the form posts stopped there.
inline constexpr std::string_view frame_post_handler = "vorblinFramePost";

// The line the shell logs for a form post to `target` that a frame of the launcher window
// stopped: the site only, since the address may carry what the user typed or a token.
std::string frame_post_line(std::string_view target);

}  // namespace vorblin::shell
