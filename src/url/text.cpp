/*
 * Prepares URL text for scanning and writes bytes out in percent-encoded form. clean_input comes
 * first: it trims the text, checks it, and hands it to decode_utf8 only when a tab, a newline or a
 * malformed sequence turns up. The encoders then look each byte up in one compile-time table with
 * a bit per EncodeSet, relying on the text being valid UTF-8 by that point. No mutable state is
 * shared; rewritten input lives in a buffer that the caller owns.
 */
#include "url/text.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace vorblin::url {

namespace {

using Table = std::array<std::uint8_t, 256>;

// One bit per set, so that a single table lookup answers for all of them.
constexpr std::uint8_t bit(EncodeSet set)
{
    // The enumerator's position is its bit number: C0Control gives 1, Userinfo gives 1 << 5 = 32.
    // A ninth set would not fit in a table entry.
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(set));
}

constexpr Table make_table()
{
    Table t {};
    auto add = [&t](unsigned char c, std::uint8_t bits) { t[c] |= bits; };
    const std::uint8_t all = bit(EncodeSet::C0Control) | bit(EncodeSet::Fragment) | bit(EncodeSet::Query)
        | bit(EncodeSet::SpecialQuery) | bit(EncodeSet::Path) | bit(EncodeSet::Userinfo);
    for (unsigned c = 0; c < 0x20; ++c)
        add(static_cast<unsigned char>(c), all);
    // Every non-ASCII byte is in all sets, so U+00E9, stored as C3 A9, is written as "%C3%A9".
    for (unsigned c = 0x7f; c < 0x100; ++c)
        add(static_cast<unsigned char>(c), all);
    const std::uint8_t fragment = bit(EncodeSet::Fragment);
    // The masks carry the nesting: a byte added with query also lands in Path and Userinfo.
    // Fragment stands apart, since '`' is in it but not in Query, and '#' the other way round. '%'
    // is in no set, so escapes already present in the input survive.
    const std::uint8_t query = bit(EncodeSet::Query) | bit(EncodeSet::SpecialQuery) | bit(EncodeSet::Path)
        | bit(EncodeSet::Userinfo);
    const std::uint8_t path = bit(EncodeSet::Path) | bit(EncodeSet::Userinfo);
    const std::uint8_t userinfo = bit(EncodeSet::Userinfo);
    for (unsigned char c : { ' ', '"', '<', '>' })
        add(c, fragment | query);
    add('`', fragment | path);
    add('#', query);
    add('\'', bit(EncodeSet::SpecialQuery));
    for (unsigned char c : { '?', '^', '{', '}' })
        add(c, path);
    for (unsigned char c : { '/', ':', ';', '=', '@', '[', '\\', ']', '|' })
        add(c, userinfo);
    return t;
}

constexpr Table encode_table = make_table();

bool needs_cleaning_at_ends(unsigned char c)
{
    return c <= 0x20;
}

bool is_tab_or_newline(unsigned char c)
{
    return c == '\t' || c == '\n' || c == '\r';
}

// Decodes by the Encoding Standard's UTF-8 decoder: each maximal invalid subsequence becomes one U+FFFD.
void decode_utf8(std::string_view in, std::string& out, bool drop_tab_newline)
{
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            if (!drop_tab_newline || !is_tab_or_newline(b))
                out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t needed = 0;
        // Range allowed for the next continuation byte. Only the first one is narrowed: after E0
        // and F0 to refuse overlong forms, after ED to refuse surrogates, after F4 to refuse
        // values above U+10FFFF.
        unsigned char lower = 0x80;
        unsigned char upper = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            needed = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            needed = 2;
            if (b == 0xE0)
                lower = 0xA0;
            if (b == 0xED)
                upper = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            needed = 3;
            if (b == 0xF0)
                lower = 0x90;
            if (b == 0xF4)
                upper = 0x8F;
        } else {
            out.append(replacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        std::size_t seen = 0;
        while (seen < needed && j < n) {
            unsigned char cb = static_cast<unsigned char>(in[j]);
            if (cb < lower || cb > upper)
                break;
            lower = 0x80;
            upper = 0xBF;
            ++j;
            ++seen;
        }
        // For E2 82 41, 82 is accepted and 41 is not, so E2 82 becomes one replacement and
        // decoding resumes at 41. Input that ends inside a sequence takes the same path.
        if (seen == needed)
            out.append(in.substr(i, j - i));
        else
            out.append(replacement);
        // A byte that broke the sequence is not consumed: it starts over on its own.
        i = j;
    }
}

}  // namespace

void percent_encode_byte(std::string& out, char byte, EncodeSet set)
{
    unsigned char b = static_cast<unsigned char>(byte);
    if (!(encode_table[b] & bit(set))) {
        out.push_back(byte);
        return;
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    char encoded[3] = { '%', hex[b >> 4], hex[b & 0xF] };
    out.append(encoded, 3);
}

// The text must not be a view into out, because appending may move out's storage.
void percent_encode(std::string& out, std::string_view text, EncodeSet set)
{
    const std::uint8_t mask = bit(set);
    // Start of the plain bytes not copied yet. For "a b" in the Path set, "a" is copied at i = 1,
    // "%20" follows, run becomes 2, and the append after the loop copies "b".
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (!(encode_table[b] & mask))
            continue;
        out.append(text.data() + run, i - run);
        static constexpr char hex[] = "0123456789ABCDEF";
        char encoded[3] = { '%', hex[b >> 4], hex[b & 0xF] };
        out.append(encoded, 3);
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
}

// Accepts the same sequences as decode_utf8. The two must agree, because clean_input skips
// decoding for whatever passes here.
bool is_valid_utf8(std::string_view input)
{
    const std::size_t n = input.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(input[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t needed;
        unsigned char lower = 0x80;
        unsigned char upper = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            needed = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            needed = 2;
            lower = b == 0xE0 ? 0xA0 : 0x80;
            upper = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            needed = 3;
            lower = b == 0xF0 ? 0x90 : 0x80;
            upper = b == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // n - i counts the lead byte too, so needed + 1 bytes must be left. This also keeps
        // input[i + k] in bounds.
        if (n - i <= needed)
            return false;
        for (std::size_t k = 1; k <= needed; ++k) {
            unsigned char cb = static_cast<unsigned char>(input[i + k]);
            if (cb < lower || cb > upper)
                return false;
            lower = 0x80;
            upper = 0xBF;
        }
        i += needed + 1;
    }
    return true;
}

std::string_view clean_input(std::string_view input, std::string& scratch)
{
    std::size_t begin = 0;
    std::size_t end = input.size();
    while (begin < end && needs_cleaning_at_ends(static_cast<unsigned char>(input[begin])))
        ++begin;
    while (end > begin && needs_cleaning_at_ends(static_cast<unsigned char>(input[end - 1])))
        --end;
    std::string_view trimmed = input.substr(begin, end - begin);

    // Eight bytes at a time: a word passes when no byte is non-ASCII and none is below 0x0E, which
    // covers tab, LF and CR; only a word that fails is looked at byte by byte.
    bool clean = true;
    bool ascii = true;
    std::size_t i = 0;
    constexpr std::uint64_t high_bits = 0x8080808080808080ull;
    constexpr std::uint64_t below_0e = 0x0E0E0E0E0E0E0E0Eull;
    for (; i + 8 <= trimmed.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, trimmed.data() + i, 8);
        // The subtraction sets the high bit of a byte below 0x0E: 0x09 - 0x0E gives 0xFB. A borrow
        // from a neighbouring byte can flag a harmless 0x0E as well, which only costs a pass
        // through the byte loop.
        if (((word | ((word - below_0e) & ~word)) & high_bits) == 0)
            continue;
        for (std::size_t k = i; k < i + 8; ++k) {
            unsigned char b = static_cast<unsigned char>(trimmed[k]);
            clean = clean && !is_tab_or_newline(b);
            ascii = ascii && b < 0x80;
        }
        if (!clean)
            break;
    }
    for (; clean && i < trimmed.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(trimmed[i]);
        clean = !is_tab_or_newline(b);
        ascii = ascii && b < 0x80;
    }
    if (clean && (ascii || is_valid_utf8(trimmed)))
        return trimmed;

    // The returned view points into scratch, so the caller must keep that string alive and
    // unchanged while using it.
    scratch.clear();
    scratch.reserve(trimmed.size() + 8);
    decode_utf8(trimmed, scratch, true);
    return scratch;
}

std::string percent_decode(std::string_view input)
{
    std::string out;
    out.reserve(input.size());
    // Correct for hex digits only, so is_hex_digit has to be checked first.
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return c - 'A' + 10;
    };
    for (std::size_t i = 0; i < input.size(); ++i) {
        // A '%' without two hex digits after it is kept: "%4" and "%zz" come out unchanged, while
        // "%41" gives 4 * 16 + 1 = 65, "A". Decoded bytes are not scanned again, so "%2541"
        // becomes "%41".
        if (input[i] == '%' && i + 2 < input.size() && is_hex_digit(input[i + 1])
            && is_hex_digit(input[i + 2])) {
            out.push_back(static_cast<char>(value(input[i + 1]) * 16 + value(input[i + 2])));
            i += 2;
        } else {
            out.push_back(input[i]);
        }
    }
    return out;
}

}  // namespace vorblin::url
