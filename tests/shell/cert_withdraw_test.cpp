// Taking back a trusted certificate: offered only for a page whose host has a stored trust, and
// a page the engine still lets through stays only while the user's trust does.
#include <gtest/gtest.h>

#include "shell/cert_withdraw.hpp"

namespace vorblin::shell {
namespace {

const std::string a(64, 'a');
const std::string b = std::string(62, 'b') + "0c";

TEST(CertWithdraw, OfferedOnlyForAPageWhoseHostIsTrusted)
{
    TrustStore store;
    ASSERT_TRUE(store.trust("127.0.0.1", a));
    ASSERT_TRUE(store.trust("Konten.Example", b));
    ASSERT_TRUE(store.trust("::1", a));
    struct Case {
        std::string address;
        bool available;
        std::string host;
    };
    const Case cases[] = {
        { "https://127.0.0.1:8443/", true, "127.0.0.1" },
        { "https://127.0.0.1/konto?x=1#y", true, "127.0.0.1" },
        { "HTTPS://KONTEN.example./", true, "konten.example" },
        { "https://nutzer@konten.example:443", true, "konten.example" },
        { "https://[::1]:8443/", true, "::1" },
        // Another host, or the trusted one over plain http: nothing of the user's to take back.
        { "https://127.0.0.2/", false, "127.0.0.2" },
        { "https://fremd.example/?h=127.0.0.1", false, "fremd.example" },
        { "http://127.0.0.1:8443/", false, "" },
        { "about:blank", false, "" },
        { "", false, "" },
        { "https://", false, "" },
        { "https://[::1/", false, "" },
    };
    for (const auto& c : cases) {
        const auto offer = withdraw_offer(store, c.address);
        EXPECT_EQ(offer.available, c.available) << c.address;
        EXPECT_EQ(offer.host, c.host) << c.address;
        EXPECT_EQ(offer.label,
            c.available ? "Vertrauen in das Zertifikat von " + c.host + " entziehen"
                        : std::string(withdraw_label_none))
            << c.address;
    }
    // Once withdrawn, the same window offers nothing.
    ASSERT_TRUE(store.withdraw("127.0.0.1"));
    EXPECT_FALSE(withdraw_offer(store, "https://127.0.0.1:8443/").available);
}

TEST(CertWithdraw, APageTheEngineLetsThroughStaysOnlyWhileTrusted)
{
    TrustStore store;
    ASSERT_TRUE(store.trust("127.0.0.1", a));
    struct Case {
        std::string host;
        std::string fingerprint;
        bool engine_errors;
        bool stays;
    };
    const Case cases[] = {
        { "127.0.0.1", a, false, true },  // a certificate the engine accepts on its own
        { "anderer.example", b, false, true },
        { "127.0.0.1", a, true, true },   // trusted by the user
        { "127.0.0.1", b, true, false },  // another certificate for the host
        { "127.0.0.2", a, true, false },  // the certificate for another host
        { "", a, true, false },
        { "127.0.0.1", "", true, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(may_stay(store, c.host, c.fingerprint, c.engine_errors), c.stays)
            << c.host << " " << c.fingerprint << " " << c.engine_errors;
    ASSERT_TRUE(store.withdraw("127.0.0.1"));
    EXPECT_FALSE(may_stay(store, "127.0.0.1", a, true));
}

}  // namespace
}  // namespace vorblin::shell
