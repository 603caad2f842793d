/*
 * Decides whether a menu action goes to the window's view, the launcher's frame or nowhere, and
 * words the find bar's count. page_target asks is_page_action first, so its second switch sees
 * page actions only.
 */
#include "shell/page_keys.hpp"

namespace vorblin::shell {

bool is_page_action(MenuAction action)
{
    using enum MenuAction;
    switch (action) {
    case Print:
    case Find:
    case FindNext:
    case FindPrevious:
    case Back:
    case Forward:
    case Reload:
        return true;
    default:
        return false;
    }
}

PageTarget page_target(ViewRole role, MenuAction action, bool workspace_shown)
{
    using enum MenuAction;
    if (!is_page_action(action))
        return PageTarget::Nothing;
    if (role != ViewRole::Launcher)
        return PageTarget::View;
    switch (action) {
    case Find:
    case FindNext:
    case FindPrevious:
        return PageTarget::View;
    default:
        return workspace_shown ? PageTarget::Workspace : PageTarget::Nothing;
    }
}

std::string find_status(unsigned matches, unsigned most)
{
    if (matches == 0)
        return "Nicht gefunden";
    // At the limit the count is still exact: with `most` 100, 100 gives "100 Treffer" and 101
    // gives "Mehr als 100 Treffer".
    if (matches > most)
        return "Mehr als " + std::to_string(most) + " Treffer";
    return std::to_string(matches) + " Treffer";
}

}  // namespace vorblin::shell
