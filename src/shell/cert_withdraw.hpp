// Taking back the trust in a certificate the user chose to trust: what the menu offers for the
// page a window shows, and whether a page already loaded may stay once the trust is gone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/cert_trust.hpp"

namespace vorblin::shell {

// What "Vertrauen entziehen" does for a window whose page is at `address`.
struct WithdrawOffer {
    bool available = false;  // a trust is stored for the page's host
    std::string host;        // normalised; empty when the address names no host
    std::string label;       // what the menu item says
};

// The label when nothing can be withdrawn.
inline constexpr std::string_view withdraw_label_none = "Vertrauen in ein Zertifikat entziehen";

// Only an https address whose host has a stored trust offers the withdrawal.
WithdrawOffer withdraw_offer(const TrustStore& store, std::string_view address);

// A page that arrived over a certificate the engine itself does not accept (`engine_errors`)
// stays only while the user trusts exactly that certificate for its host: the engine's
// allowance for it outlives a withdrawal, the user's choice does not.
bool may_stay(
    const TrustStore& store, std::string_view host, std::string_view fingerprint, bool engine_errors);

}  // namespace vorblin::shell
