/*
 * Keeps one certificate fingerprint per host in memory and carries that list to and from a small
 * text file. Hosts and fingerprints are brought to one spelling before they are stored or
 * compared, so a lookup is a plain string comparison. Loading reads the file up to a size limit
 * and parses it line by line; saving writes the serialised text to a second file and renames it
 * into place. Trusting or withdrawing changes only the object, so a caller that wants the change
 * to last has to save the store afterwards.
 */
#include "shell/cert_trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "shell/fd.hpp"
#include "shell/io.hpp"

namespace vorblin::shell {

namespace {

constexpr std::size_t fingerprint_bytes = 32;
// Far more than any user trusts by hand; a larger file is not ours.
constexpr std::size_t store_limit = 1 << 20;

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

bool usable_host(std::string_view host)
{
    if (host.empty() || host.size() > 255)
        return false;
    // A blank would end the host early when the line is parsed again, and a leading '#' would turn
    // the entry into a comment.
    for (char c : host) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 0x7f || c == '#' || c == '/')
            return false;
    }
    return true;
}

}  // namespace

std::string normalise_host(std::string_view host)
{
    // "[::1]" becomes "::1" and "Example.ORG." becomes "example.org"; one trailing dot is dropped,
    // not several.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.ends_with('.'))
        host.remove_suffix(1);
    std::string out;
    out.reserve(host.size());
    // The cast to unsigned char matters: std::tolower is undefined for negative values other than
    // EOF.
    for (char c : host)
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<std::string> normalise_fingerprint(std::string_view text)
{
    std::string hex;
    for (char c : text) {
        if (c == ':' || c == ' ')
            continue;
        auto byte = static_cast<unsigned char>(c);
        if (!std::isxdigit(byte))
            return std::nullopt;
        hex += static_cast<char>(std::tolower(byte));
    }
    // 32 bytes make 64 hex digits, so a 40-digit SHA-1 fingerprint is refused here.
    if (hex.size() != 2 * fingerprint_bytes)
        return std::nullopt;
    return hex;
}

std::string display_fingerprint(std::string_view fingerprint)
{
    std::string out;
    for (std::size_t i = 0; i < fingerprint.size(); ++i) {
        // Expects hex without separators: "ab12cd" gets a colon before indexes 2 and 4 and reads
        // "AB:12:CD".
        if (i > 0 && i % 2 == 0)
            out += ':';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(fingerprint[i])));
    }
    return out;
}

TrustStore TrustStore::parse(std::string_view text)
{
    TrustStore store;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        // A last line without a newline leaves the text empty, which ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        // Only the first gap divides the line, so a fingerprint written with spaces between its
        // bytes still arrives whole.
        auto gap = line.find_first_of(" \t");
        if (gap == std::string_view::npos)
            continue;
        std::string_view host = line.substr(0, gap);
        std::string_view rest = trim(line.substr(gap));
        auto fingerprint = normalise_fingerprint(rest);
        if (!fingerprint || !usable_host(host))
            continue;
        // try_emplace leaves an existing entry alone. As the key is normalised first,
        // "Example.org" and "example.org." count as the same host.
        store.by_host_.try_emplace(normalise_host(host), *fingerprint);
    }
    return store;
}

std::string TrustStore::serialise() const
{
    std::string text = "# Zertifikate, denen der Benutzer für einen Server vertraut: HOST SHA-256\n";
    // The map is ordered by host, so equal stores give equal text.
    for (const auto& [host, fingerprint] : by_host_) {
        text += host;
        text += ' ';
        text += fingerprint;
        text += '\n';
    }
    return text;
}

TrustVerdict TrustStore::verdict(std::string_view host, std::string_view fingerprint) const
{
    auto trusted = trusted_for(host);
    if (!trusted)
        return TrustVerdict::Unknown;
    // Once the host has an entry, an offered fingerprint that is malformed counts as Changed, not
    // as Unknown.
    auto offered = normalise_fingerprint(fingerprint);
    return offered && *offered == *trusted ? TrustVerdict::Trusted : TrustVerdict::Changed;
}

std::optional<std::string> TrustStore::trusted_for(std::string_view host) const
{
    auto it = by_host_.find(normalise_host(host));
    if (it == by_host_.end())
        return std::nullopt;
    return it->second;
}

bool TrustStore::trust(std::string_view host, std::string_view fingerprint)
{
    auto normal = normalise_fingerprint(fingerprint);
    std::string key = normalise_host(host);
    // The host is checked after normalising, because "[]" or "." is empty only then.
    if (!normal || !usable_host(key))
        return false;
    // Overwrites on purpose, unlike the first-line rule in parse().
    by_host_[key] = *normal;
    return true;
}

bool TrustStore::withdraw(std::string_view host)
{
    auto it = by_host_.find(normalise_host(host));
    if (it == by_host_.end())
        return false;
    by_host_.erase(it);
    return true;
}

std::expected<TrustStore, std::string> load_trust_store(const std::filesystem::path& file)
{
    auto text = io::read_file(file, store_limit);
    if (text)
        return TrustStore::parse(*text);
    // errno has to be looked at before another call can change it. Only a missing file gives an
    // empty store; other failures go to the caller as an error.
    if (text.error() == io::Error::Failed && errno == ENOENT)
        return TrustStore {};
    return std::unexpected("Die Liste der vertrauten Zertifikate (" + file.string() + ") ist nicht lesbar.");
}

std::expected<void, std::string> save_trust_store(const std::filesystem::path& file, const TrustStore& store)
{
    const std::string failed
        = "Die Liste der vertrauten Zertifikate (" + file.string() + ") wurde nicht gespeichert.";
    // Lies beside the target so that the rename stays within one directory. A leftover from an
    // interrupted save is removed first, since O_EXCL would fail on it.
    const std::filesystem::path temporary = file.string() + ".neu";
    (void)::unlink(temporary.c_str());
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        return std::unexpected(failed);
    // The mode is ours whatever the umask says.
    if (::fchmod(fd.get(), 0600) != 0 || !io::write_all(fd.get(), store.serialise())
        || ::fsync(fd.get()) != 0) {
        fd.reset();
        (void)::unlink(temporary.c_str());
        return std::unexpected(failed);
    }
    // The contents were synced before the rename; in the other order a crash could leave the final
    // name on an incomplete file.
    fd.reset();
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        (void)::unlink(temporary.c_str());
        return std::unexpected(failed);
    }
    return {};
}

}  // namespace vorblin::shell
