/*
 * Turns the host part of a URL into its normalized text, or nullopt when it is invalid. parse_host
 * chooses the route: bracketed text goes through the IPv6 parser and serializer, an opaque host is
 * checked and percent-encoded byte by byte, and the rest is a domain. A plain ASCII domain is
 * lower-cased in one pass over a byte table, while one with escapes or other characters is
 * decoded, checked as UTF-8 and, if still not ASCII, converted by ICU. Both domain routes end by
 * asking whether the last label is a number, because then the whole host must parse as IPv4.
 */
#include "url/host.hpp"

#include "url/text.hpp"

#include <unicode/uidna.h>

#include <array>
#include <climits>
#include <cstdint>
#include <memory>

namespace vorblin::url {

namespace {

// Separate bits, so one table lookup answers several questions about a byte at once.
constexpr std::uint8_t forbidden_host = 1;
constexpr std::uint8_t forbidden_domain = 2;
constexpr std::uint8_t upper_case = 4;

constexpr std::array<std::uint8_t, 256> make_host_table()
{
    std::array<std::uint8_t, 256> t {};
    for (unsigned char c :
        { '\0', '\t', '\n', '\r', ' ', '#', '/', ':', '<', '>', '?', '@', '[', '\\', ']', '^', '|' })
        t[c] |= forbidden_host | forbidden_domain;
    // The remaining control characters are barred from domains only; an opaque host passes them on
    // to percent-encoding.
    for (unsigned c = 0; c < 0x20; ++c)
        t[c] |= forbidden_domain;
    // This bit also sends a host with escapes off the fast path in parse_host. After decoding, a
    // percent sign that is left is an error: "%2541" decodes once to "%41" and fails.
    t['%'] |= forbidden_domain;
    t[0x7f] |= forbidden_domain;
    for (unsigned c = 'A'; c <= 'Z'; ++c)
        t[c] |= upper_case;
    return t;
}

constexpr std::array<std::uint8_t, 256> host_table = make_host_table();

bool is_forbidden_host_byte(unsigned char c)
{
    return host_table[c] & forbidden_host;
}

bool is_forbidden_domain_byte(unsigned char c)
{
    return host_table[c] & forbidden_domain;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Any value above this fails the IPv4 parser, so larger ones saturate here instead of overflowing.
constexpr std::uint64_t ipv4_saturated = std::uint64_t { 1 } << 33;

// The IPv4 number parser: decimal, octal with a leading "0", hexadecimal with "0x".
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input)
{
    // An empty part is no number, so "1..2" fails. "0x" is different: it is empty only after its
    // prefix is removed, and gives 0.
    if (input.empty())
        return std::nullopt;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        // The size check above keeps a lone "0" decimal. "010" gives 8, and "08" fails because the
        // digit 8 is not below the radix.
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : input) {
        int digit = hex_value(c);
        if (digit < 0 || digit >= radix)
            return std::nullopt;
        // Cannot overflow: value is at most 2^33 here, so even times 16 plus 15 it stays far below
        // 2^64.
        value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit);
        if (value > ipv4_saturated)
            value = ipv4_saturated;
    }
    return value;
}

// Decides whether a domain must be an IPv4 address, looking at the last label only and ignoring
// one trailing dot.
bool ends_in_a_number(std::string_view input)
{
    if (!input.empty() && input.back() == '.')
        input.remove_suffix(1);
    std::size_t dot = input.rfind('.');
    std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
    if (last.empty())
        return false;
    bool digits = true;
    for (char c : last) {
        if (c < '0' || c > '9') {
            digits = false;
            break;
        }
    }
    return digits || parse_ipv4_number(last).has_value();
}

std::string serialize_ipv4(std::uint32_t address)
{
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out.append(std::to_string((address >> (8 * i)) & 0xff));
        if (i != 0)
            out.push_back('.');
    }
    return out;
}

std::optional<std::string> parse_ipv4(std::string_view input)
{
    std::array<std::uint64_t, 4> numbers {};
    std::size_t count = 0;
    if (!input.empty() && input.back() == '.' && input.size() > 1)
        input.remove_suffix(1);
    std::size_t start = 0;
    while (true) {
        std::size_t dot = input.find('.', start);
        std::string_view part = input.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Checked before the store, so a fifth part fails instead of writing past the array.
        if (count == 4)
            return std::nullopt;
        auto number = parse_ipv4_number(part);
        if (!number)
            return std::nullopt;
        numbers[count++] = *number;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255)
            return std::nullopt;
    }
    std::uint64_t last = numbers[count - 1];
    // With count parts the last one has 5 - count bytes: below 2^32 for a single part, below 256
    // for four. A saturated 2^33 fails in every case.
    if (last >= (std::uint64_t { 1 } << (8 * (5 - count))))
        return std::nullopt;
    std::uint64_t address = last;
    for (std::size_t i = 0; i + 1 < count; ++i)
        address += numbers[i] << (8 * (3 - i));
    return serialize_ipv4(static_cast<std::uint32_t>(address));
}

// Fills the pieces from the left and remembers in compress where those after "::" begin; the end
// of the function moves these to the right edge.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input)
{
    std::array<std::uint16_t, 8> address {};
    int piece_index = 0;
    int compress = -1;
    std::size_t pointer = 0;
    const std::size_t n = input.size();
    // Gives -1 past the end, so looking ahead needs no bounds check. The cast keeps byte 0xff from
    // looking like that end mark.
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
    auto is_digit = [](int c) { return c >= '0' && c <= '9'; };

    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':')
            return std::nullopt;
        pointer += 2;
        // The "::" itself takes up one zero piece, so compress is the index just after it.
        ++piece_index;
        compress = piece_index;
    }
    while (at(pointer) != -1) {
        // Keeps every write below inside the array, as more input after eight pieces is an error.
        if (piece_index == 8)
            return std::nullopt;
        if (at(pointer) == ':') {
            // A second "::" would leave the number of zeros in each ambiguous.
            if (compress != -1)
                return std::nullopt;
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Stops after four digits; a fifth is then neither a dot nor a colon and fails below.
        while (length < 4 && at(pointer) != -1 && hex_value(static_cast<char>(at(pointer))) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(pointer))));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            if (length == 0)
                return std::nullopt;
            // The digits just read as hexadecimal begin a dotted IPv4 tail, so they are read again
            // as decimal.
            pointer -= length;
            // The tail fills two pieces, so it can start at index 6 at the latest.
            if (piece_index > 6)
                return std::nullopt;
            int numbers_seen = 0;
            while (at(pointer) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4)
                        ++pointer;
                    else
                        return std::nullopt;
                }
                if (!is_digit(at(pointer)))
                    return std::nullopt;
                while (is_digit(at(pointer))) {
                    int number = at(pointer) - '0';
                    // A leading zero is refused here, unlike in parse_ipv4: "0" is fine, "01" is
                    // not.
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255)
                        return std::nullopt;
                    ++pointer;
                }
                // Two numbers share a piece: 192 and 168 become 192 * 256 + 168 = 0xc0a8. The
                // index therefore moves on after the second and fourth number only.
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece_index;
            }
            if (numbers_seen != 4)
                return std::nullopt;
            break;
        } else if (at(pointer) == ':') {
            ++pointer;
            // A single colon must be followed by something, so "1:" fails; in "1::" the second
            // colon is left for the next round.
            if (at(pointer) == -1)
                return std::nullopt;
        } else if (at(pointer) != -1) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress != -1) {
        // Swaps the pieces after "::" with the zeros at the end, last piece first. For "1::2",
        // compress is 2 and piece_index 3, so one swap moves the 2 from index 2 to index 7.
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address)
{
    // The first longest run of at least two zero pieces is written as "::".
    int compress = -1;
    // Starting at 1 leaves a single zero piece written out, and the strict comparison below keeps
    // the first of two equally long runs.
    int best = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == compress) {
            // The piece before the run has already written its colon, so one more makes "::"; at
            // the start there is none yet.
            out.append(i == 0 ? "::" : ":");
            i += best - 1;
            continue;
        }
        unsigned piece = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned digit = (piece >> shift) & 0xf;
            // Skips leading zeros but always writes the last digit: 0x0db8 gives "db8" and 0 gives
            // "0".
            if (digit != 0 || started || shift == 0) {
                out.push_back(hex[digit]);
                started = true;
            }
        }
        if (i != 7)
            out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// Neither lower-cases nor looks for IPv4, and an empty input gives an empty host, where a domain
// would fail.
std::optional<std::string> parse_opaque_host(std::string_view input)
{
    std::string out;
    out.reserve(input.size());
    for (char c : input) {
        if (is_forbidden_host_byte(static_cast<unsigned char>(c)))
            return std::nullopt;
        percent_encode_byte(out, c, EncodeSet::C0Control);
    }
    return out;
}

struct IdnaCloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// Opened once, on first use, and shared from then on. A failed opening is remembered as null, and
// unicode_to_ascii then refuses each domain it gets.
const UIDNA* idna_instance()
{
    static const std::unique_ptr<UIDNA, IdnaCloser> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UIDNA, IdnaCloser> idna(uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ
                | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &status));
        if (U_FAILURE(status))
            idna.reset();
        return idna;
    }();
    return instance.get();
}

// Errors that the web's lenient processing does not treat as failures: DNS length limits and hyphen rules.
constexpr std::uint32_t ignored_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG
    | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN
    | UIDNA_ERROR_HYPHEN_3_4;

// Current IDNA rules forbid a label whose Punycode decodes to text that itself begins with "xn--". ICU 72
// predates that rule and reports such a label only as a hyphen error in positions 3 and 4, which the web
// ignores, so the rule is checked here, on the labels of the ASCII form that the conversion returned.
bool has_label_decoding_to_xn(const UIDNA* idna, std::string_view ascii)
{
    std::string decoded;
    std::size_t start = 0;
    // The last label sets start to one past the size, which ends the loop; start equal to the size
    // is the empty label after a trailing dot.
    while (start <= ascii.size()) {
        std::size_t dot = ascii.find('.', start);
        std::string_view label = ascii.substr(start, dot == std::string_view::npos ? dot : dot - start);
        start = dot == std::string_view::npos ? ascii.size() + 1 : dot + 1;
        if (!label.starts_with("xn--"))
            continue;
        // Punycode gives at most one code point per ASCII character, each at most four bytes in UTF-8.
        decoded.resize(4 * label.size());
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t length = uidna_labelToUnicodeUTF8(idna, label.data(), static_cast<int32_t>(label.size()),
            decoded.data(), static_cast<int32_t>(decoded.size()), &info, &status);
        if (U_SUCCESS(status)
            && std::string_view(decoded.data(), static_cast<std::size_t>(length)).starts_with("xn--"))
            return true;
    }
    return false;
}

std::optional<std::string> unicode_to_ascii(std::string_view domain)
{
    const UIDNA* idna = idna_instance();
    // The limit keeps 3 * size + 64 and the lengths passed to ICU within int32_t.
    if (!idna || domain.size() > INT32_MAX / 4)
        return std::nullopt;
    // The ASCII form is seldom more than 2.7 times the UTF-8: a label of one two-byte character and its dot
    // become "xn--" and four more bytes. Only mappings that turn one character into many need a second run.
    std::string out(3 * domain.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
            out.data(), static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            // On overflow ICU returns the length it needs, so the second run fits. Room for a
            // terminator is not required: its absence is a warning, which U_FAILURE does not
            // count.
            out.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        const auto errors = static_cast<std::uint32_t>(info.errors);
        if (U_FAILURE(status) || (errors & ~ignored_idna_errors) != 0)
            return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        if ((errors & UIDNA_ERROR_HYPHEN_3_4) != 0 && has_label_decoding_to_xn(idna, out))
            return std::nullopt;
        // The host is kept in the parsed URL: a long one should not keep the spare room with it.
        if (out.capacity() - out.size() > 4096)
            out.shrink_to_fit();
        return out;
    }
    return std::nullopt;
}

// Takes text that is already percent-decoded. The forbidden bytes are checked on the result, since
// both decoding and the IDNA mapping can produce them: "%2F" and the fullwidth slash both become
// "/".
std::optional<std::string> domain_to_ascii(std::string_view domain)
{
    bool ascii = true;
    for (char c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    std::string result;
    if (ascii) {
        // An ASCII domain is only lower-cased, even where the IDNA rules would reject it, because the web
        // relies on that.
        result.assign(domain);
        for (char& c : result) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + ('a' - 'A'));
        }
    } else {
        auto converted = unicode_to_ascii(domain);
        if (!converted)
            return std::nullopt;
        result = std::move(*converted);
    }
    // A domain can also become empty by conversion, for instance when it holds only soft hyphens,
    // which IDNA maps to nothing.
    if (result.empty())
        return std::nullopt;
    for (char c : result) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c)))
            return std::nullopt;
    }
    return result;
}

}  // namespace

// Brackets are tested before is_opaque, so an IPv6 address is parsed the same way for both kinds
// of host.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque)
{
    if (input.starts_with('[')) {
        if (input.size() < 2 || !input.ends_with(']'))
            return std::nullopt;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address)
            return std::nullopt;
        return serialize_ipv6(*address);
    }
    if (is_opaque)
        return parse_opaque_host(input);

    // Most hosts are plain ASCII without escapes: those are only lower-cased and checked, in one pass.
    std::string fast;
    fast.resize(input.size());
    bool plain = true;
    for (std::size_t i = 0; i < input.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(input[i]);
        std::uint8_t flags = host_table[c];
        // Leaving the fast path is not yet a failure: an escape may decode to something valid,
        // while a forbidden byte is refused later by domain_to_ascii.
        if (c >= 0x80 || (flags & forbidden_domain)) {
            plain = false;
            break;
        }
        fast[i] = static_cast<char>((flags & upper_case) ? c + ('a' - 'A') : c);
    }
    // An empty input takes the slow route, where domain_to_ascii refuses it.
    if (plain && !fast.empty()) {
        if (ends_in_a_number(fast))
            return parse_ipv4(fast);
        return fast;
    }

    // Decoded before the conversion, so that escaped letters count as letters: "%41.com" ends as
    // "a.com".
    std::string domain = percent_decode(input);
    // Decoding invalid UTF-8 would give U+FFFD, which no domain may contain, so it fails right here.
    if (!is_valid_utf8(domain))
        return std::nullopt;
    auto ascii = domain_to_ascii(domain);
    if (!ascii)
        return std::nullopt;
    // Asked only after the conversion, because fullwidth digits become ASCII digits there and can
    // turn the host into an IPv4 address.
    if (ends_in_a_number(*ascii))
        return parse_ipv4(*ascii);
    return ascii;
}

}  // namespace vorblin::url
