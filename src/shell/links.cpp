/*
 * Decides where a page's navigation ends up and supplies the scripts that bring frames under the
 * same decision. decide_link runs link_verdict, which looks at the target's scheme, the new-window
 * flag, the origin and the cause in that order, and passes a verdict for outside on to
 * OutsideLimit. That limit carries state from call to call, so the caller keeps one object.
 * frame_link_script and frames_leave_question are the two ends of a message exchange between a
 * page and its frames.
 */
#include "shell/links.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "url/url.hpp"

namespace vorblin::shell {

namespace {

// Documents of the view itself, or the shell's own schemes: the desktop is never asked to open
// them, and a handler registered for one of them could read what the shell serves.
bool never_outside(std::string_view scheme)
{
    static constexpr std::array<std::string_view, 7> kept
        = { "file", "javascript", "data", "blob", "about", "vorblin", "ipc" };
    return std::ranges::find(kept, scheme) != kept.end();
}

bool is_web(std::string_view scheme)
{
    return scheme == "http" || scheme == "https";
}

// Nothing for empty text, text that does not parse or a scheme other than http and https. An empty
// optional equals no string, so in is_own an empty app_url or a shown about: page matches no
// target.
std::optional<std::string> origin_of(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    auto parsed = url::parse(text);
    if (!parsed || !is_web(parsed->scheme()))
        return std::nullopt;
    return parsed->origin();
}

// The app's own pages in the view, by the view's role.
bool is_own(const LinkRequest& request, const url::Url& target)
{
    if (request.role == ViewRole::Launcher)
        return target.scheme() == "http" && target.hostname() == "127.0.0.1";
    const std::string origin = target.origin();
    return origin == origin_of(request.app_url) || origin == origin_of(request.shown);
}

// What the user did not click on: how sign-ins travel, and how pages load their frames.
bool followed_without_click(const LinkRequest& request)
{
    switch (request.cause) {
    case NavigationCause::Redirect:
    case NavigationCause::FormSubmission:
    case NavigationCause::History:
        return true;
    // A script that moves the page after a click counts as the click: with user_gesture set, its
    // move to another site is not kept in the view.
    case NavigationCause::Other:
        return !request.user_gesture;
    case NavigationCause::LinkClick:
        return false;
    }
    return false;
}

LinkVerdict stay_if_allowed(const LinkRequest& request)
{
    return navigation_allowed(request.role, FrameKind::Unknown, request.target) ? LinkVerdict::Stay
                                                                                : LinkVerdict::Refuse;
}

}  // namespace

LinkVerdict link_verdict(const LinkRequest& request)
{
    auto target = url::parse(request.target);
    if (!target)
        return LinkVerdict::Refuse;
    const std::string& scheme = target->scheme();
    // Comes before the new-window test below, which would otherwise return `outside` and hand a
    // clicked file: target to the desktop.
    if (never_outside(scheme))
        return request.new_window ? LinkVerdict::Refuse : stay_if_allowed(request);
    // Only what the user asked for leaves the app, and a server's redirect is not that; nor
    // does a post, which the desktop cannot be handed as it is.
    const LinkVerdict outside
        = request.user_gesture && request.cause != NavigationCause::Redirect && !request.sends_body
        ? LinkVerdict::OpenOutside
        : LinkVerdict::Refuse;
    if (request.new_window || !is_web(scheme))
        return outside;
    if (is_own(request, *target))
        return stay_if_allowed(request);
    // Reached only by http and https targets on a foreign origin in the same view. A sign-in form
    // sent there stays; a LinkClick falls through to `outside`, which is Refuse without a gesture.
    if (followed_without_click(request))
        return stay_if_allowed(request);
    return outside;
}

// A ring of the last admitted times; `now` must not run backwards. Openings at 0, 100 and 200 ms
// fill it. One at 900 is refused, since 900 - 0 is under 1000, and is not recorded, so refusals do
// not prolong the wait. One at 1000 passes and overwrites the 0.
bool OutsideLimit::admit(Clock::time_point now)
{
    if (count_ == limit) {
        // recent_[next_] is the oldest of the last `limit` openings.
        if (now - recent_[next_] < window)
            return false;
    } else {
        ++count_;
    }
    recent_[next_] = now;
    next_ = (next_ + 1) % limit;
    return true;
}

LinkVerdict decide_link(const LinkRequest& request, OutsideLimit& limit, OutsideLimit::Clock::time_point now)
{
    const LinkVerdict verdict = link_verdict(request);
    // Only a verdict for outside reaches admit, so Stay and Refuse use up no opening.
    if (verdict == LinkVerdict::OpenOutside && !limit.admit(now))
        return LinkVerdict::Refuse;
    return verdict;
}

std::string_view frame_link_script()
{
    // `kept` repeats the schemes of never_outside with the colon that URL.protocol carries, so the
    // two lists change together. The handler name vorblinFramePost must equal frame_post_handler,
    // and the vorblinLeaveQuestion and vorblinLeaveAnswer keys must match frames_leave_question.
    return R"JS((() => {
  if (window.top === window) return;
  const kept = ['javascript:', 'about:', 'data:', 'blob:', 'file:', 'vorblin:', 'ipc:'];
  addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || !(event.target instanceof Element)) return;
    const link = event.target.closest('a[href], area[href]');
    if (!link) return;
    let url;
    try { url = new URL(link.href); } catch (e) { return; }
    if (kept.includes(url.protocol) || url.origin === location.origin) return;
    event.preventDefault();
    window.open(url.href, '_blank', 'noopener');
  });
  // Only the launcher page's own frames are under its frame rule.
  if (window.navigation && window.parent === window.top) {
    navigation.addEventListener('navigate', (event) => {
      if (!event.isTrusted || event.defaultPrevented || !event.cancelable || event.hashChange) return;
      if (event.downloadRequest !== null) return;
      if (event.navigationType === 'reload' || event.navigationType === 'traverse') return;
      let url;
      try { url = new URL(event.destination.url); } catch (e) { return; }
      // What the frame rule lets through stays with the engine and the shell's decisions.
      if (kept.includes(url.protocol) || url.origin === location.origin) return;
      if (url.protocol === 'http:' && url.hostname === '127.0.0.1') return;
      event.preventDefault();
      if (event.formData !== null) {
        window.webkit.messageHandlers.vorblinFramePost.postMessage(url.href);
        return;
      }
      window.open(url.href, '_blank', 'noopener');
    });
  }
  addEventListener('message', (event) => {
    const question = event.data && event.data.vorblinLeaveQuestion;
    if (typeof question !== 'string' || event.source !== parent) return;
    let ask = false;
    if (navigator.userActivation && navigator.userActivation.hasBeenActive) {
      const unload = document.createEvent('BeforeUnloadEvent');
      unload.initEvent('beforeunload', false, true);
      dispatchEvent(unload);
      ask = unload.defaultPrevented || (typeof unload.returnValue === 'string' && unload.returnValue !== '');
    }
    parent.postMessage({vorblinLeaveAnswer: question, ask}, '*');
  });
})();
)JS";
}

std::string frame_post_line(std::string_view target)
{
    const auto origin = origin_of(target);
    return "Formular an " + origin.value_or(std::string("eine andere Adresse"))
        + " nicht gesendet: der Arbeitsbereich übergibt Formulare an andere Websites nicht an den Browser";
}

std::string_view frames_leave_question()
{
    // The random number ties answers to this question, so those to an earlier one are ignored. The
    // first yes resolves at once; a no only lowers `left`, so with three frames false comes after
    // the third no.
    return R"JS(const count = window.frames.length;
if (count === 0) return false;
const question = String(Math.random()).slice(2);
return await new Promise((resolve) => {
  let left = count;
  addEventListener('message', function answer(event) {
    const data = event.data;
    if (!data || data.vorblinLeaveAnswer !== question) return;
    if (data.ask || --left === 0) {
      removeEventListener('message', answer);
      resolve(Boolean(data.ask));
    }
  });
  for (let i = 0; i < count; ++i) window.frames[i].postMessage({vorblinLeaveQuestion: question}, '*');
});
)JS";
}

}  // namespace vorblin::shell
