// Which network session a view takes: this computer never through a proxy, every other web
// address the way the user's browser reaches it.
#include <gtest/gtest.h>

#include "shell/network_rule.hpp"

namespace vorblin::shell {
namespace {

TEST(NetworkRule, LoopbackAddresses)
{
    struct Case {
        const char* url;
        bool loopback;
    };
    // Port, path, letter case and a trailing dot must not change the answer, and the scheme need
    // not be http. An IPv4-mapped address is judged by its IPv4 part. Text that names no host, the
    // empty string included, gives false.
    for (const auto& [url, loopback] : {
             Case { "http://127.0.0.1:8080/healthz", true },
             Case { "http://127.8.9.10/", true },
             Case { "http://127.1/", true },  // the engine reads it as 127.0.0.1
             Case { "http://localhost:5000/", true },
             Case { "https://LocalHost./anmelden", true },
             Case { "http://app.localhost/", true },
             Case { "http://[::1]:9000/", true },
             Case { "http://[::ffff:127.0.0.1]/", true },
             Case { "https://vorblin.example.de/", false },
             Case { "http://localhost.example.de/", false },
             Case { "http://128.0.0.1/", false },
             Case { "http://[::2]/", false },
             Case { "http://[::ffff:10.0.0.1]/", false },
             Case { "http://10.0.0.1/", false },
             Case { "vorblin://localhost/index.html", true },
             Case { "file:///etc/passwd", false },
             Case { "not a url", false },
             Case { "", false },
         }) {
        SCOPED_TRACE(url);
        EXPECT_EQ(is_loopback_url(url), loopback);
    }
}

// The session chosen for a new view must also fit that view, so each row has true in the column of
// its own session.
TEST(NetworkRule, SessionForANewViewAndWhetherAViewMayGoOn)
{
    using enum NetworkSession;
    struct Case {
        const char* name;
        bool launcher;
        const char* url;
        NetworkSession session;  // a new view's
        bool local_fits;         // whether a view of the local session may load it
        bool remote_fits;
    };
    // For the launcher the address does not matter: even a remote one gives Local and fits both
    // sessions. For other views only http and https addresses tell the sessions apart. The last
    // row lacks the colon after https, so it is no web address and fits both.
    for (const auto& c : {
             Case { "the launcher page", true, "vorblin://localhost/index.html", Local, true, true },
             Case { "the launcher loading a remote address", true, "https://vorblin.example.de/", Local, true,
                 true },
             Case { "a local server", false, "http://127.0.0.1:8080/", Local, true, false },
             Case { "a local server in capitals", false, "HTTP://LOCALHOST:8080/", Local, true, false },
             Case { "a remote server", false, "https://vorblin.example.de/", Remote, false, true },
             Case { "another scheme never reaches the network", false, "about:blank", Local, true, true },
             Case { "a file", false, "file:///tmp/x.html", Local, true, true },
             Case { "not a web address", false, "https//vorblin.example.de", Local, true, true },
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(network_session_for(c.launcher, c.url), c.session);
        EXPECT_EQ(fits_network_session(Local, c.launcher, c.url), c.local_fits);
        EXPECT_EQ(fits_network_session(Remote, c.launcher, c.url), c.remote_fits);
    }
}

}  // namespace
}  // namespace vorblin::shell
