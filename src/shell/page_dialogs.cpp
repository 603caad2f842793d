/*
 * Words the dialogs a page can raise and decides whether closing a window asks its page first. A
 * dialog starts as a plain message with one button, titled with the asking page's origin, and its
 * kind then adds or replaces parts. The close decision is separate and depends only on its
 * arguments.
 */
#include "shell/page_dialogs.hpp"

#include "url/url.hpp"

namespace vorblin::shell {

std::string page_origin(std::string_view url)
{
    auto parsed = url::parse(url);
    if (!parsed)
        return {};
    if (parsed->scheme() == "http" || parsed->scheme() == "https")
        return parsed->origin();
    // Other schemes have an opaque origin ("null"); their host still says where a page is from.
    const std::string host = parsed->host();
    return host.empty() ? std::string() : parsed->scheme() + "://" + host;
}

PageDialogText page_dialog_text(PageDialogKind kind, std::string_view origin_of, std::string_view message)
{
    const std::string origin = page_origin(origin_of);
    PageDialogText text;
    text.title = origin.empty() ? "Meldung der Seite" : origin;
    text.message = message;
    text.accept = "OK";
    switch (kind) {
    case PageDialogKind::Alert:
        break;
    case PageDialogKind::Confirm:
    case PageDialogKind::Prompt:
        text.cancel = "Abbrechen";
        break;
    case PageDialogKind::BeforeUnload:
        text.title = "Diese Seite verlassen?";
        text.message = "Ihre Änderungen werden eventuell nicht gespeichert.";
        // The question has taken the title, so the origin moves below the message.
        if (!origin.empty())
            text.message += "\n\n" + origin;
        text.accept = "Verlassen";
        text.cancel = "Bleiben";
        text.return_accepts = false;
        break;
    }
    return text;
}

CloseStep close_step(CloseRequest request, bool page_can_answer, bool question_open)
{
    switch (request) {
    case CloseRequest::Signal:
    case CloseRequest::Program:
        return CloseStep::CloseNow;
    case CloseRequest::Window:
    case CloseRequest::Quit:
        break;
    }
    // Tested before the page's ability to answer, so a second close request leaves an open
    // question alone even when the page has stopped responding.
    if (question_open)
        return CloseStep::Ignore;
    return page_can_answer ? CloseStep::AskPage : CloseStep::CloseNow;
}

}  // namespace vorblin::shell
