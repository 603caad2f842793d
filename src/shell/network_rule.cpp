/*
 * Sorts addresses into those that stay on this computer and those that go out, and picks a view's
 * network session from that. The web check looks at the scheme alone, the loopback check at the
 * parsed host. Choosing a session and checking a later load apply the same two tests, so a view
 * always fits the address its session was chosen for.
 */
#include "shell/network_rule.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "url/url.hpp"

namespace vorblin::shell {

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    // The cast matters because std::tolower is undefined for negative char values.
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

bool is_loopback_url(std::string_view url)
{
    const auto parsed = vorblin::url::parse(url);
    if (!parsed)
        return false;
    std::string host = lower(parsed->hostname());
    if (host.ends_with('.'))
        host.pop_back();
    if (host.empty())
        return false;
    // The leading dot in the suffix keeps a name like "notlocalhost" from matching.
    if (host == "localhost" || host.ends_with(".localhost"))
        return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const std::string bare = host.substr(1, host.size() - 2);
        std::array<unsigned char, 16> bytes {};
        if (::inet_pton(AF_INET6, bare.c_str(), bytes.data()) != 1)
            return false;
        static constexpr std::array<unsigned char, 16> one { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
        // ::ffff:127.x.y.z reaches the IPv4 loopback as well.
        static constexpr std::array<unsigned char, 12> mapped { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
        return bytes == one || (std::equal(mapped.begin(), mapped.end(), bytes.begin()) && bytes[12] == 127);
    }
    std::array<unsigned char, 4> bytes {};
    // inet_pton takes only four decimal parts, so a short form such as 127.1 matches only once the
    // URL parser has written it out as 127.0.0.1.
    return ::inet_pton(AF_INET, host.c_str(), bytes.data()) == 1 && bytes[0] == 127;
}

bool is_web_url(std::string_view url)
{
    // The scheme as RFC 3986 spells it: a letter, then letters, digits, "+", "-" and ".", then ":".
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    const std::string_view scheme = url.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front())))
        return false;
    for (const char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    }
    const std::string name = lower(scheme);
    return name == "http" || name == "https";
}

NetworkSession network_session_for(bool launcher, std::string_view url)
{
    if (launcher || !is_web_url(url) || is_loopback_url(url))
        return NetworkSession::Local;
    return NetworkSession::Remote;
}

bool fits_network_session(NetworkSession session, bool launcher, std::string_view url)
{
    // Other schemes never reach the network (a file: URL is refused anyway): the view stays.
    if (launcher || !is_web_url(url))
        return true;
    return (session == NetworkSession::Local) == is_loopback_url(url);
}

}  // namespace vorblin::shell
