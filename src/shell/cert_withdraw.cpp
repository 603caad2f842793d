/*
 * Finds the host in a page's address and asks the trust store about it, for the menu's offer to
 * withdraw trust and for the decision whether a loaded page may remain. Both only read the store.
 */
#include "shell/cert_withdraw.hpp"

#include <cctype>

namespace vorblin::shell {

namespace {

// The host of an https address, as the trust store compares it; empty for anything else.
std::string https_host(std::string_view address)
{
    constexpr std::string_view scheme = "https://";
    if (address.size() < scheme.size())
        return {};
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(address[i])) != scheme[i])
            return {};
    std::string_view rest = address.substr(scheme.size());
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1);
    std::string_view host;
    // An IPv6 address has colons of its own, so the port is cut at the bracket: "[::1]:8443" ends
    // up as "::1".
    if (rest.starts_with('[')) {
        auto end = rest.find(']');
        if (end == std::string_view::npos)
            return {};
        host = rest.substr(0, end + 1);
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    return host.empty() ? std::string() : normalise_host(host);
}

}  // namespace

WithdrawOffer withdraw_offer(const TrustStore& store, std::string_view address)
{
    WithdrawOffer offer;
    offer.host = https_host(address);
    offer.available = !offer.host.empty() && store.trusted_for(offer.host).has_value();
    offer.label = offer.available ? "Vertrauen in das Zertifikat von " + offer.host + " entziehen"
                                  : std::string(withdraw_label_none);
    return offer;
}

bool may_stay(
    const TrustStore& store, std::string_view host, std::string_view fingerprint, bool engine_errors)
{
    // A certificate the engine accepts by itself needs no entry in the store.
    if (!engine_errors)
        return true;
    return !host.empty() && !fingerprint.empty() && store.verdict(host, fingerprint) == TrustVerdict::Trusted;
}

}  // namespace vorblin::shell
