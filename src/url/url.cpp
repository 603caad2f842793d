/*
 * Parses URL text into components with a state machine and joins components back into strings.
 * parse cleans the input and gives it to a Parser, whose run moves a pointer over the text,
 * changes state on the delimiters it meets and fills url_, taking components from base_ when the
 * text is relative. A failure in any state ends the parse with nullopt. The scheme has to be set
 * before the later states run, because default_port_ decides which delimiters and encode sets they
 * use. Components are stored already encoded, so href and the getters need no further escaping.
 */
#include "url/url.hpp"

#include "url/host.hpp"
#include "url/text.hpp"

#include <cstddef>
#include <utility>

namespace vorblin::url {

namespace {

enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Input bytes are widened from unsigned char to 0..255, so no byte can be mistaken for this value.
constexpr int eof = -1;

bool is_alpha(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// The default port of a special scheme, 0 for "file", -1 for a scheme that is not special.
int special_port(std::string_view scheme)
{
    // Branching on the length first leaves at most two string comparisons per call.
    switch (scheme.size()) {
    case 2:
        return scheme == "ws" ? 80 : -1;
    case 3:
        if (scheme == "ftp")
            return 21;
        return scheme == "wss" ? 443 : -1;
    case 4:
        if (scheme == "http")
            return 80;
        return scheme == "file" ? 0 : -1;
    case 5:
        return scheme == "https" ? 443 : -1;
    default:
        return -1;
    }
}

bool is_windows_drive_letter(std::string_view s)
{
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s)
{
    return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// The letter must be the whole text or be followed by a delimiter: "C:" and "C|/x" qualify, "C:x"
// does not.
bool starts_with_windows_drive_letter(std::string_view s)
{
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2)))
        return false;
    if (s.size() == 2)
        return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Only a is folded to lower case, so lower_b must be passed in lower case already.
bool iequals_ascii(std::string_view a, std::string_view lower_b)
{
    if (a.size() != lower_b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower_b[i])
            return false;
    }
    return true;
}

bool is_single_dot(std::string_view s)
{
    return s == "." || iequals_ascii(s, "%2e");
}

// Dots may be written as escapes in either letter case. Two dots then take 2, 4 or 6 characters,
// which is why the length picks the comparisons.
bool is_double_dot(std::string_view s)
{
    switch (s.size()) {
    case 2:
        return s == "..";
    case 4:
        return iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.");
    case 6:
        return iequals_ascii(s, "%2e%2e");
    default:
        return false;
    }
}

}  // namespace

// The state machine keeps its working state as members so that the states can share helpers.
class Parser {
public:
    // Input and base are only referred to, not copied, so both must outlive the parser. One object
    // serves one run, since run moves url_ out at the end.
    Parser(std::string_view input, const Url* base) : input_(input), base_(base) { }

    std::optional<Url> run();

private:
    // default_port_ holds three cases in one number: above 0 a special scheme with that port, 0
    // the file scheme, -1 a scheme that is not special.
    bool special() const { return default_port_ >= 0; }
    bool is_file() const { return default_port_ == 0; }
    // The scheme and default_port_ must change together, otherwise special() and is_file() would
    // answer for the previous scheme. copy_scheme_from_base keeps the same rule.
    void set_scheme(std::string scheme)
    {
        url_.scheme_ = std::move(scheme);
        default_port_ = special_port(url_.scheme_);
    }
    void copy_scheme_from_base()
    {
        url_.scheme_ = base_->scheme_;
        default_port_ = special_port(url_.scheme_);
    }
    void shorten_path();
    // The path's first segment, without its leading "/"; empty when the path is empty.
    static std::string_view first_segment(std::string_view path);

    std::string_view input_;
    const Url* base_;
    Url url_;
    int default_port_ = -1;
};

void Parser::shorten_path()
{
    std::string& path = url_.path_;
    // A lone drive letter such as "/C:" is kept, so ".." cannot climb above the drive.
    if (is_file() && path.size() == 3 && path[0] == '/' && is_normalized_windows_drive_letter(path.substr(1)))
        return;
    // The path is one string in which each segment brings its own leading slash, so cutting at the
    // last slash drops one segment: "/a/b" becomes "/a", and "/a" becomes empty.
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos)
        path.resize(slash);
}

std::string_view Parser::first_segment(std::string_view path)
{
    if (path.empty())
        return {};
    // The search starts at 1 to pass the leading slash. In "/C:/x" it finds index 3, and the
    // length 3 - 1 = 2 gives "C:".
    std::size_t end = path.find('/', 1);
    return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

std::optional<Url> Parser::run()
{
    const std::string_view input = input_;
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(input.size());
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    int port_value = 0;
    bool port_digits = false;
    // Where the path segment being parsed starts in the path, and whether it was begun before the path state.
    std::size_t segment_start = 0;
    bool segment_open = false;

    // The increment runs after every state. A state that wants the next one to see the same
    // character therefore steps pointer back by one first, and this works for eof too.
    for (std::ptrdiff_t pointer = 0;; ++pointer) {
        const int c
            = pointer < size ? static_cast<unsigned char>(input[static_cast<std::size_t>(pointer)]) : eof;
        // Everything after the current code point; only meaningful while pointer is inside the input.
        auto remaining = [&]() -> std::string_view {
            std::size_t next = static_cast<std::size_t>(pointer) + 1;
            return next <= input.size() ? input.substr(next) : std::string_view {};
        };
        auto rest = [&]() -> std::string_view {
            return pointer < size ? input.substr(static_cast<std::size_t>(pointer)) : std::string_view {};
        };

        switch (state) {
        case State::SchemeStart:
            if (is_alpha(c)) {
                buffer.push_back(lower(static_cast<char>(c)));
                state = State::Scheme;
            } else {
                state = State::NoScheme;
                --pointer;
            }
            break;

        case State::Scheme:
            if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer.push_back(lower(static_cast<char>(c)));
            } else if (c == ':') {
                set_scheme(std::move(buffer));
                // A moved-from string has no guaranteed content, and the FileHost state collects
                // into this buffer again.
                buffer.clear();
                if (is_file()) {
                    state = State::File;
                } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
                    // With a base of the same scheme, "http:x" is resolved as a relative
                    // reference; without one, x is taken as the host.
                    state = State::SpecialRelativeOrAuthority;
                } else if (special()) {
                    state = State::SpecialAuthoritySlashes;
                } else if (remaining().starts_with('/')) {
                    state = State::PathOrAuthority;
                    ++pointer;
                } else {
                    url_.opaque_path_ = true;
                    state = State::OpaquePath;
                }
            } else {
                // No colon followed, so this was not a scheme. Text such as "foo/bar" is read
                // again from the start: the loop's increment turns -1 into 0.
                buffer.clear();
                state = State::NoScheme;
                pointer = -1;
            }
            break;

        case State::NoScheme:
            // An opaque path has no segments to resolve against, so against such a base only a
            // reference that starts with '#' can succeed.
            if (!base_ || (base_->opaque_path_ && c != '#'))
                return std::nullopt;
            if (base_->opaque_path_) {
                copy_scheme_from_base();
                url_.path_ = base_->path_;
                url_.opaque_path_ = true;
                url_.query_ = base_->query_;
                url_.fragment_.emplace();
                state = State::Fragment;
            } else if (base_->scheme_ != "file") {
                state = State::Relative;
                --pointer;
            } else {
                state = State::File;
                --pointer;
            }
            break;

        case State::SpecialRelativeOrAuthority:
            if (c == '/' && remaining().starts_with('/')) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++pointer;
            } else {
                state = State::Relative;
                --pointer;
            }
            break;

        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                // The first slash has already been consumed. The Path state writes a slash in
                // front of each segment itself, so it must begin at the character after it.
                --pointer;
            }
            break;

        case State::Relative:
            // Must come first, because the special() test on the next line depends on the scheme.
            copy_scheme_from_base();
            if (c == '/' || (special() && c == '\\')) {
                state = State::RelativeSlash;
            } else {
                url_.username_ = base_->username_;
                url_.password_ = base_->password_;
                url_.host_ = base_->host_;
                url_.port_ = base_->port_;
                url_.path_ = base_->path_;
                url_.query_ = base_->query_;
                if (c == '?') {
                    url_.query_.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_.emplace();
                    state = State::Fragment;
                } else if (c != eof) {
                    url_.query_.reset();
                    // Drops the base's last segment. For base path "/a/b" and reference "c" this
                    // leaves "/a", and the Path state appends "/c".
                    shorten_path();
                    state = State::Path;
                    --pointer;
                }
            }
            break;

        case State::RelativeSlash:
            if (special() && (c == '/' || c == '\\')) {
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                state = State::Authority;
            } else {
                // The path is not inherited, because a reference that starts with a single slash
                // replaces it whole.
                url_.username_ = base_->username_;
                url_.password_ = base_->password_;
                url_.host_ = base_->host_;
                url_.port_ = base_->port_;
                state = State::Path;
                --pointer;
            }
            break;

        case State::SpecialAuthoritySlashes:
            if (c == '/' && remaining().starts_with('/')) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++pointer;
            } else {
                state = State::SpecialAuthorityIgnoreSlashes;
                --pointer;
            }
            break;

        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --pointer;
            }
            break;

        case State::Authority: {
            // The credentials and the host are scanned as whole runs rather than byte by byte.
            std::size_t begin = static_cast<std::size_t>(pointer);
            std::size_t end = begin;
            const bool is_special = special();
            while (end < input.size()) {
                char ch = input[end];
                if (ch == '@' || ch == '/' || ch == '?' || ch == '#' || (is_special && ch == '\\'))
                    break;
                ++end;
            }
            // Reaching '@' means the run just scanned was credentials. The state stays Authority
            // and scans on, because another '@' may follow before the host.
            if (end < input.size() && input[end] == '@') {
                std::string* target = password_token_seen ? &url_.password_ : &url_.username_;
                // An earlier "@" turned out to belong to the credentials.
                if (at_sign_seen)
                    target->append("%40");
                at_sign_seen = true;
                for (std::size_t k = begin; k < end; ++k) {
                    // Only the first colon separates the username from the password. Later ones
                    // are encoded as data: "u:p:q@" gives password "p%3Aq".
                    if (input[k] == ':' && !password_token_seen) {
                        password_token_seen = true;
                        target = &url_.password_;
                        continue;
                    }
                    percent_encode_byte(*target, input[k], EncodeSet::Userinfo);
                }
                pointer = static_cast<std::ptrdiff_t>(end);
            } else {
                if (at_sign_seen && end == begin)
                    return std::nullopt;
                state = State::Host;
                // The run just scanned was the host after all. Stepping back lets the Host state
                // read it from its first character.
                --pointer;
            }
            break;
        }

        case State::Host: {
            std::size_t begin = static_cast<std::size_t>(pointer);
            std::size_t end = begin;
            const bool is_special = special();
            while (end < input.size()) {
                char ch = input[end];
                // A colon between brackets belongs to an IPv6 address. In "[::1]:80" only the last
                // colon ends the host.
                if ((ch == ':' && !inside_brackets) || ch == '/' || ch == '?' || ch == '#'
                    || (is_special && ch == '\\'))
                    break;
                if (ch == '[')
                    inside_brackets = true;
                else if (ch == ']')
                    inside_brackets = false;
                ++end;
            }
            std::string_view host_text = input.substr(begin, end - begin);
            const bool port_follows = end < input.size() && input[end] == ':';
            if (host_text.empty() && (port_follows || is_special))
                return std::nullopt;
            auto host = parse_host(host_text, !is_special);
            if (!host)
                return std::nullopt;
            url_.host_ = std::move(*host);
            if (port_follows) {
                state = State::Port;
                pointer = static_cast<std::ptrdiff_t>(end);
            } else {
                state = State::PathStart;
                // One before the delimiter, so that PathStart sees the delimiter itself, or eof.
                // The port branch leaves pointer on the colon instead, which the increment then
                // skips.
                pointer = static_cast<std::ptrdiff_t>(end) - 1;
            }
            break;
        }

        case State::Port:
            if (is_digit(c)) {
                // Leading zeros are allowed, so the value, not the digit count, decides; stopping at the
                // first value out of range also keeps the arithmetic from overflowing on long inputs.
                port_value = port_value * 10 + (c - '0');
                // Tells "h:" with no digits, which is accepted and leaves the port unset, from
                // "h:0", which stores port 0.
                port_digits = true;
                if (port_value > 65535)
                    return std::nullopt;
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (port_digits) {
                    if (port_value == default_port_)
                        url_.port_.reset();
                    else
                        url_.port_ = static_cast<std::uint16_t>(port_value);
                }
                state = State::PathStart;
                --pointer;
            } else {
                return std::nullopt;
            }
            break;

        case State::File:
            // The NoScheme state can lead here without having set a scheme. The empty host is set
            // as well, so that href writes the "//" after "file:".
            set_scheme("file");
            url_.host_.emplace();
            if (c == '/' || c == '\\') {
                state = State::FileSlash;
            } else if (base_ && base_->scheme_ == "file") {
                url_.host_ = base_->host_;
                url_.path_ = base_->path_;
                url_.query_ = base_->query_;
                if (c == '?') {
                    url_.query_.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_.emplace();
                    state = State::Fragment;
                } else if (c != eof) {
                    url_.query_.reset();
                    // A reference with its own drive letter, such as "D:/x", takes nothing from
                    // the base's path. Any other reference replaces just the last segment.
                    if (!starts_with_windows_drive_letter(rest()))
                        shorten_path();
                    else
                        url_.path_.clear();
                    state = State::Path;
                    --pointer;
                }
            } else {
                state = State::Path;
                --pointer;
            }
            break;

        case State::FileSlash:
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            } else {
                if (base_ && base_->scheme_ == "file") {
                    url_.host_ = base_->host_;
                    std::string_view base_first = first_segment(base_->path_);
                    if (!starts_with_windows_drive_letter(rest())
                        && is_normalized_windows_drive_letter(base_first)) {
                        url_.path_.push_back('/');
                        url_.path_.append(base_first);
                    }
                }
                state = State::Path;
                --pointer;
            }
            break;

        case State::FileHost:
            if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                // Done before the branches, since whichever state comes next has to see the
                // delimiter again.
                --pointer;
                if (is_windows_drive_letter(buffer)) {
                    // The drive letter is not a host but the start of the first path segment.
                    segment_start = url_.path_.size();
                    url_.path_.push_back('/');
                    url_.path_.append(buffer);
                    segment_open = true;
                    buffer.clear();
                    state = State::Path;
                } else if (buffer.empty()) {
                    url_.host_.emplace();
                    state = State::PathStart;
                } else {
                    auto host = parse_host(buffer, false);
                    if (!host)
                        return std::nullopt;
                    if (*host == "localhost")
                        host->clear();
                    url_.host_ = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::PathStart:
            if (special()) {
                state = State::Path;
                // A slash found here is consumed, because the Path state adds its own. Any other
                // character is handed on.
                if (c != '/' && c != '\\')
                    --pointer;
            } else if (c == '?') {
                url_.query_.emplace();
                state = State::Query;
            } else if (c == '#') {
                url_.fragment_.emplace();
                state = State::Fragment;
            } else if (c != eof) {
                state = State::Path;
                if (c != '/')
                    --pointer;
            }
            break;

        // Each pass handles one whole segment. After a slash the state stays Path and the next
        // pass starts behind it, so "/a/" ends with a pass over an empty segment, which writes the
        // final slash.
        case State::Path: {
            const bool is_special = special();
            std::size_t begin = static_cast<std::size_t>(pointer);
            std::size_t end = begin;
            while (end < input.size()) {
                char ch = input[end];
                if (ch == '/' || ch == '?' || ch == '#' || (is_special && ch == '\\'))
                    break;
                ++end;
            }
            // A segment may already have begun in the file host state, with a drive letter.
            if (!segment_open) {
                segment_start = url_.path_.size();
                url_.path_.push_back('/');
            }
            segment_open = false;
            percent_encode(url_.path_, input.substr(begin, end - begin), EncodeSet::Path);
            pointer = static_cast<std::ptrdiff_t>(end);
            const int terminator = end < input.size() ? static_cast<unsigned char>(input[end]) : eof;
            const bool slash = terminator == '/' || (is_special && terminator == '\\');
            // A view into path_, valid only until the path changes, so the branches test it before
            // they modify the path. It holds the encoded segment without its slash; '%' is not
            // encoded, so "%2e" is still recognised as a dot.
            std::string_view segment = std::string_view(url_.path_).substr(segment_start + 1);
            if (is_double_dot(segment)) {
                // Removes the dots themselves, then the segment before them. For "/a/b/.." the
                // path goes back to "/a/b", is shortened to "/a", and gets a slash because nothing
                // follows: "/a/". When a slash does follow, the next segment brings its own.
                url_.path_.resize(segment_start);
                shorten_path();
                if (!slash)
                    url_.path_.push_back('/');
            } else if (is_single_dot(segment)) {
                url_.path_.resize(segment_start);
                if (!slash)
                    url_.path_.push_back('/');
            } else if (is_file() && segment_start == 0 && is_windows_drive_letter(segment)) {
                // The path is "/C|" at this point, so index 2 is the character after the letter.
                // Storing ':' gives the normalized form that shorten_path looks for.
                url_.path_[2] = ':';
            }
            if (terminator == '?') {
                url_.query_.emplace();
                state = State::Query;
            } else if (terminator == '#') {
                url_.fragment_.emplace();
                state = State::Fragment;
            }
            break;
        }

        case State::OpaquePath: {
            std::size_t end = static_cast<std::size_t>(pointer);
            while (end < input.size() && input[end] != '?' && input[end] != '#')
                ++end;
            std::string_view text = input.substr(static_cast<std::size_t>(pointer), end - pointer);
            // A space right before the query or fragment would be lost to trimming when the serialized
            // form is parsed again, so that one is kept encoded.
            bool encode_last_space = end < input.size() && text.ends_with(' ');
            if (encode_last_space)
                text.remove_suffix(1);
            percent_encode(url_.path_, text, EncodeSet::C0Control);
            if (encode_last_space)
                url_.path_.append("%20");
            pointer = static_cast<std::ptrdiff_t>(end);
            if (end < input.size()) {
                if (input[end] == '?') {
                    url_.query_.emplace();
                    state = State::Query;
                } else {
                    url_.fragment_.emplace();
                    state = State::Fragment;
                }
            }
            break;
        }

        case State::Query: {
            std::size_t begin = static_cast<std::size_t>(pointer);
            // Only '#' ends a query; a further '?' is part of it.
            std::size_t end = input.find('#', begin);
            if (end == std::string_view::npos)
                end = input.size();
            // The sets differ in one byte: "'" is encoded for special schemes and left alone for
            // others.
            percent_encode(*url_.query_, input.substr(begin, end - begin),
                special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
            pointer = static_cast<std::ptrdiff_t>(end);
            if (end < input.size()) {
                url_.fragment_.emplace();
                state = State::Fragment;
            }
            break;
        }

        case State::Fragment:
            if (pointer < size)
                percent_encode(
                    *url_.fragment_, input.substr(static_cast<std::size_t>(pointer)), EncodeSet::Fragment);
            pointer = size;
            break;
        }

        // A state that consumed the text to its end leaves pointer at size and the parse is
        // complete. One that stepped back from eof leaves size - 1, so the loop goes round once
        // more and the next state sees eof.
        if (pointer >= size)
            break;
    }
    return std::move(url_);
}

std::optional<Url> parse(std::string_view input, const Url* base)
{
    // The view may point into this string, so it has to live until run has returned.
    std::string cleaned;
    std::string_view view = clean_input(input, cleaned);
    return Parser(view, base).run();
}

bool Url::is_special() const
{
    return special_port(scheme_) >= 0;
}

std::string Url::href() const
{
    std::string out;
    out.reserve(scheme_.size() + (host_ ? host_->size() + 3 : 0) + username_.size() + password_.size()
        + path_.size() + (query_ ? query_->size() + 1 : 0) + (fragment_ ? fragment_->size() + 1 : 0) + 8);
    out.append(scheme_);
    out.push_back(':');
    if (host_) {
        out.append("//");
        // A password without a username is written as ":p@", so the colon depends on the password
        // alone.
        if (!username_.empty() || !password_.empty()) {
            out.append(username_);
            if (!password_.empty()) {
                out.push_back(':');
                out.append(password_);
            }
            out.push_back('@');
        }
        out.append(*host_);
        if (port_) {
            out.push_back(':');
            out.append(std::to_string(*port_));
        }
    } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
        // Without this a path whose first segment is empty would read back as an authority.
        out.append("/.");
    }
    out.append(path_);
    if (query_) {
        out.push_back('?');
        out.append(*query_);
    }
    if (fragment_) {
        out.push_back('#');
        out.append(*fragment_);
    }
    return out;
}

std::string Url::protocol() const
{
    return scheme_ + ":";
}

std::string Url::username() const
{
    return username_;
}

std::string Url::password() const
{
    return password_;
}

std::string Url::host() const
{
    if (!host_)
        return {};
    if (!port_)
        return *host_;
    return *host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const
{
    return host_ ? *host_ : std::string {};
}

std::string Url::port() const
{
    return port_ ? std::to_string(*port_) : std::string {};
}

std::string Url::pathname() const
{
    return path_;
}

std::string Url::search() const
{
    if (!query_ || query_->empty())
        return {};
    return "?" + *query_;
}

std::string Url::hash() const
{
    if (!fragment_ || fragment_->empty())
        return {};
    return "#" + *fragment_;
}

std::string Url::origin() const
{
    if (scheme_ == "blob") {
        // A blob URL's origin is that of the URL it wraps, but only for the schemes that have one.
        auto inner = parse(path_);
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https"))
            return inner->origin();
        return "null";
    }
    int default_port = special_port(scheme_);
    // Covers both schemes that are not special (-1) and file (0), so the tuple form below is left
    // for http, https, ws, wss and ftp.
    if (default_port <= 0)
        return "null";
    std::string out = scheme_ + "://" + host_.value_or(std::string {});
    if (port_) {
        out.push_back(':');
        out.append(std::to_string(*port_));
    }
    return out;
}

}  // namespace vorblin::url
