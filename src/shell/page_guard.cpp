#include "shell/page_guard.hpp"

#include <array>
#include <cctype>
#include <string>

#include "url/url.hpp"

namespace vorblin::shell {

namespace {

// The scheme of an absolute URI in lower case, or "" when it has none.
std::string scheme_of(std::string_view uri)
{
    auto colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return {};
    std::string scheme;
    for (char c : uri.substr(0, colon)) {
        auto byte = static_cast<unsigned char>(c);
        if (!std::isalnum(byte) && c != '+' && c != '-' && c != '.')
            return {};
        scheme += static_cast<char>(std::tolower(byte));
    }
    return std::isalpha(static_cast<unsigned char>(scheme.front())) ? scheme : std::string();
}

bool is_launcher_page(std::string_view uri)
{
    return uri.starts_with(launcher_pages);
}

bool no_later_decision(std::string_view target)
{
    // Loads of these get a response, and the engine asks about it naming the frame. The
    // launcher's own scheme is left out on purpose: only its exact pages are let through.
    static constexpr std::array<std::string_view, 4> answered = { "http", "https", "data", "blob" };
    const std::string scheme = scheme_of(target);
    for (auto known : answered)
        if (scheme == known)
            return false;
    return true;
}

}  // namespace

bool navigation_allowed(ViewRole role, FrameKind frame, std::string_view raw_target)
{
    // Decided on the URL as the engine reads it (white space and controls around it, tabs and
    // line breaks inside it, the scheme's case all go), never on the text as it came: what does
    // not parse as an absolute URL goes nowhere.
    const auto parsed = url::parse(raw_target);
    if (!parsed)
        return false;
    const std::string href = parsed->href();
    const std::string_view target = href;
    // No page of any view opens local files.
    if (scheme_of(target) == "file")
        return false;
    if (role != ViewRole::Launcher)
        return true;
    switch (frame) {
    case FrameKind::Main:
        return is_launcher_page(target);
    case FrameKind::Sub:
        return true;
    case FrameKind::Unknown:
        break;
    }
    // Without the frame, only what a later decision that names the frame can still stop: the
    // response decision for what has a response, the failure handler for what fails on the way.
    // about: pages commit at once, so the frames inside the launcher page never get them.
    return is_launcher_page(target) || !no_later_decision(target);
}

DownloadVerdict download_verdict(ViewRole role, std::string_view source)
{
    if (role == ViewRole::Launcher) {
        // The launcher page's own documents and the blobs it would make carry its origin.
        if (is_launcher_page(source) || scheme_of(source) == "vorblin" || source.starts_with("blob:vorblin:"))
            return DownloadVerdict::Refuse;
    }
    return DownloadVerdict::AskUser;
}

ViewRole view_role(const WindowSpec& window)
{
    return window.launcher ? ViewRole::Launcher : ViewRole::Other;
}

ViewPolicy view_policy()
{
    return {};
}

bool accepts_file_drops(ViewRole role)
{
    return role != ViewRole::Launcher;
}

}  // namespace vorblin::shell
