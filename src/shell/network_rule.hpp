// Which network session a web view takes. The launcher page, its health requests and the local
// server's workspace only ever talk to this computer and must never reach a proxy, whatever the
// user's ignore list says (libproxy, for one, sends 127.0.0.1 to `http_proxy`). A remote server is
// reached the way the user's browser would reach it: through the system's proxy, with website data
// of its own. A server window for an address on this computer takes the launcher's session.
#pragma once

#include <string_view>

namespace vorblin::shell {

// Whether `url` names this computer: 127.0.0.0/8, ::1 (also as ::ffff:127.x.y.z), "localhost" and
// names below it, as the engine reads the address (so 127.1 is 127.0.0.1).
bool is_loopback_url(std::string_view url);

// Whether `url` has the scheme http or https, in any case.
bool is_web_url(std::string_view url);

enum class NetworkSession {
    Local,   // this computer only, never a proxy: the launcher's
    Remote,  // the system's proxy, website data of its own
};

// The session for a new view that opens `url`, the launcher page's when `launcher`. Other schemes
// than http and https never reach the network and take the local one.
NetworkSession network_session_for(bool launcher, std::string_view url);

// Whether a view of `session` may go on to load `url` (else it needs a view of the other session).
bool fits_network_session(NetworkSession session, bool launcher, std::string_view url);

}  // namespace vorblin::shell
