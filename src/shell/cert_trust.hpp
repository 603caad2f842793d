// Certificates the user chose to trust for one host each, as a browser keeps its exceptions:
// exactly one certificate (by the SHA-256 fingerprint of its DER encoding) per host, so that a
// different certificate for the same host is never trusted silently.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vorblin::shell {

enum class TrustVerdict {
    Trusted,  // the user trusts exactly this certificate for this host
    Unknown,  // nothing is trusted for this host
    Changed,  // another certificate is trusted for this host: this one is not
};

// A host name as it is compared: lower case, without a trailing dot or IPv6 brackets.
std::string normalise_host(std::string_view host);

// A SHA-256 fingerprint in lower-case hex without separators, from hex with or without colons
// or spaces in either case; nullopt for anything that is not 32 bytes of hex.
std::optional<std::string> normalise_fingerprint(std::string_view text);

// How the user reads a fingerprint: upper-case byte pairs joined by colons.
std::string display_fingerprint(std::string_view fingerprint);

class TrustStore {
public:
    // One "HOST FINGERPRINT" per line; blank lines and lines starting with '#' are skipped. A
    // line that does not parse trusts nothing. A host named twice keeps its first line: a
    // damaged file never trusts more than it said before.
    static TrustStore parse(std::string_view text);
    std::string serialise() const;

    TrustVerdict verdict(std::string_view host, std::string_view fingerprint) const;
    // The fingerprint trusted for `host`, if any.
    std::optional<std::string> trusted_for(std::string_view host) const;
    // Trusts `fingerprint` for `host` in place of anything trusted before; false when either is
    // unusable.
    bool trust(std::string_view host, std::string_view fingerprint);
    // Forgets what was trusted for `host`; false when nothing was.
    bool withdraw(std::string_view host);
    bool empty() const { return by_host_.empty(); }

private:
    std::map<std::string, std::string, std::less<>> by_host_;
};

// The store kept in `file`. A missing file is an empty store; an unreadable one is an error,
// and the caller then trusts nothing.
std::expected<TrustStore, std::string> load_trust_store(const std::filesystem::path& file);
// Writes the store readable by the user alone (0600), replacing `file` at once: a crash
// leaves the old file or the new one, never half of one.
std::expected<void, std::string> save_trust_store(const std::filesystem::path& file, const TrustStore& store);

}  // namespace vorblin::shell
