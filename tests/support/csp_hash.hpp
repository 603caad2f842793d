// The CSP hash source of a script, computed along another path than the embedding tool takes
// (hex digest, own base64), so that a fault in either shows.
#pragma once

#include <glib.h>

#include <memory>
#include <string>
#include <string_view>

namespace vorblin::test {

inline std::string base64(const std::string& bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        auto byte = [&](std::size_t k) { return unsigned(static_cast<unsigned char>(bytes[k])); };
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        for (int shift = 18; shift >= 0; shift -= 6)
            out += alphabet[(v >> shift) & 63];
    }
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2)
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// "'sha256-<base64 digest>'", the CSP hash source of `text`.
inline std::string sha256_source(std::string_view text)
{
    std::unique_ptr<gchar, decltype(&g_free)> hex(
        g_compute_checksum_for_data(
            G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(text.data()), text.size()),
        &g_free);
    std::string digest;
    for (std::string_view h = hex.get(); h.size() >= 2; h.remove_prefix(2))
        digest += static_cast<char>(std::stoi(std::string(h.substr(0, 2)), nullptr, 16));
    return "'sha256-" + base64(digest) + "'";
}

}  // namespace vorblin::test
