#pragma once

// A parser and serializer for the URLs the shell loads, following the WHATWG URL Standard.
// It has no toolkit dependency so that it can be tested and fuzzed on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorblin::url {

class Url {
public:
    // The getters return exactly what the URL API of a browser returns for the same URL.
    std::string href() const;
    std::string protocol() const;
    std::string username() const;
    std::string password() const;
    std::string host() const;
    std::string hostname() const;
    std::string port() const;
    std::string pathname() const;
    std::string search() const;
    std::string hash() const;
    std::string origin() const;

    // The raw record, for code that needs more than the getters give.
    const std::string& scheme() const { return scheme_; }
    bool is_special() const;
    bool has_opaque_path() const { return opaque_path_; }

private:
    friend class Parser;

    std::string scheme_;
    std::string username_;
    std::string password_;
    // The serialized host; absent means the URL has no host at all, which differs from an empty host.
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    // A list path is kept serialized: every segment is preceded by "/", and no segment can contain "/",
    // so the list is recoverable and shortening it is a cut at the last "/". An opaque path is the
    // path string itself.
    std::string path_;
    bool opaque_path_ = false;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Parses input by the basic URL parser; without a base the input must be an absolute URL.
// Returns nothing on failure. Any byte sequence is accepted; invalid UTF-8 is decoded with replacement.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

}  // namespace vorblin::url
