#include "url/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using vorblin::url::parse;
using vorblin::url::Url;

const std::string data_dir = VORBLIN_URL_TEST_DATA;

// The data files were written for JavaScript, where a lone surrogate is a legal string element that the
// URL API turns into U+FFFD. A JSON reader for UTF-8 rejects those escapes, so they are replaced first.
std::string replace_lone_surrogates(const std::string& text)
{
    auto surrogate_at = [&text](std::size_t i, char low, char high) {
        if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u')
            return false;
        char a = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 2])));
        char b = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 3])));
        return a == 'd' && b >= low && b <= high;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out.append("\\\\");
            ++i;
            continue;
        }
        bool high = surrogate_at(i, '8', 'b');
        bool low = surrogate_at(i, 'c', 'f');
        if (high && surrogate_at(i + 6, 'c', 'f')) {
            out.append(text, i, 12);
            i += 11;
        } else if (high || low) {
            out.append("\\ufffd");
            i += 5;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

json load(const std::string& name)
{
    std::ifstream in(data_dir + "/" + name, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + data_dir + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(replace_lone_surrogates(text.str()));
}

// Every component the URL API reports, so that a test compares them all and names the ones that differ.
std::map<std::string, std::string> components(const Url& url)
{
    return {
        { "href", url.href() },
        { "origin", url.origin() },
        { "protocol", url.protocol() },
        { "username", url.username() },
        { "password", url.password() },
        { "host", url.host() },
        { "hostname", url.hostname() },
        { "port", url.port() },
        { "pathname", url.pathname() },
        { "search", url.search() },
        { "hash", url.hash() },
    };
}

std::string describe(const json& entry)
{
    std::string text = "input " + json(entry["input"]).dump();
    if (entry.contains("base") && !entry["base"].is_null())
        text += " base " + entry["base"].dump();
    return text;
}

TEST(UrlConformance, UrlTestData)
{
    json data = load("urltestdata.json");
    std::vector<std::string> failures;
    int checked = 0;
    int with_base = 0;
    for (const json& entry : data) {
        if (!entry.is_object())
            continue;
        ++checked;
        std::optional<Url> base;
        if (!entry["base"].is_null()) {
            ++with_base;
            base = parse(entry["base"].get<std::string>());
            if (!base) {
                failures.push_back(describe(entry) + ": the base does not parse");
                continue;
            }
        }
        auto url = parse(entry["input"].get<std::string>(), base ? &*base : nullptr);
        if (entry.value("failure", false)) {
            if (url)
                failures.push_back(
                    describe(entry) + ": parsed as " + json(url->href()).dump() + " but must fail");
            continue;
        }
        if (!url) {
            failures.push_back(describe(entry) + ": failed, expected " + entry["href"].dump());
            continue;
        }
        for (const auto& [name, value] : components(*url)) {
            if (!entry.contains(name))
                continue;
            if (entry[name].get<std::string>() != value)
                failures.push_back(describe(entry) + ": " + name + " is " + json(value).dump() + ", expected "
                    + entry[name].dump());
        }
    }
    EXPECT_GT(checked, 800);
    EXPECT_GT(with_base, 300);
    EXPECT_LT(with_base, checked);
    for (const auto& failure : failures)
        ADD_FAILURE() << failure;
}

// A serialized URL must read back as itself; otherwise a URL that the shell stores and loads again would
// drift. The data set has many inputs that exercise exactly the corners where this could break.
TEST(UrlConformance, SerializationReparsesToItself)
{
    json data = load("urltestdata.json");
    std::vector<std::string> failures;
    for (const json& entry : data) {
        if (!entry.is_object() || entry.value("failure", false))
            continue;
        std::optional<Url> base;
        if (!entry["base"].is_null())
            base = parse(entry["base"].get<std::string>());
        auto url = parse(entry["input"].get<std::string>(), base ? &*base : nullptr);
        if (!url)
            continue;
        auto again = parse(url->href());
        if (!again)
            failures.push_back(describe(entry) + ": " + json(url->href()).dump() + " does not parse again");
        else if (components(*again) != components(*url))
            failures.push_back(describe(entry) + ": " + json(url->href()).dump() + " reads back as "
                + json(again->href()).dump());
    }
    for (const auto& failure : failures)
        ADD_FAILURE() << failure;
}

// The gaps of Debian 12's ICU 72 against the current IDNA rules. An entry with "file" is a case of that
// data file that still fails: a listed case that starts to pass is reported as well, so that the list never
// keeps entries that ICU has caught up with. An entry with "host" is a gap that the parser closes itself,
// checked by Icu72GapsClosedByTheParser.
std::set<std::pair<std::string, std::string>> known_failures()
{
    std::set<std::pair<std::string, std::string>> known;
    for (const json& entry : load("idna-known-failures.json")) {
        EXPECT_FALSE(entry.value("reason", "").empty()) << entry.dump();
        if (entry.contains("file"))
            known.emplace(entry["file"].get<std::string>(), entry["input"].get<std::string>());
    }
    return known;
}

void check_host_file(const std::string& file, bool encode_delimiters)
{
    const auto known = known_failures();
    json data = load(file);
    std::vector<std::string> failures;
    int checked = 0;
    for (const json& entry : data) {
        if (!entry.is_object())
            continue;
        std::string input = entry["input"].get<std::string>();
        std::string host = input;
        if (encode_delimiters) {
            if (input.empty())
                continue;
            // The harness of this file hides the characters that would end the host before it is parsed.
            host.clear();
            for (char c : input) {
                switch (c) {
                case ':':
                    host += "%3A";
                    break;
                case '/':
                    host += "%2F";
                    break;
                case '?':
                    host += "%3F";
                    break;
                case '#':
                    host += "%23";
                    break;
                case '\\':
                    host += "%5C";
                    break;
                default:
                    host.push_back(c);
                }
            }
        }
        ++checked;
        auto url = parse("https://" + host + "/x");
        std::string problem;
        if (entry["output"].is_null()) {
            if (url)
                problem = "parsed with host " + json(url->host()).dump() + " but must fail";
        } else {
            std::string expected = entry["output"].get<std::string>();
            if (!url)
                problem = "failed, expected " + json(expected).dump();
            else if (url->host() != expected || url->hostname() != expected)
                problem = "host is " + json(url->host()).dump() + ", expected " + json(expected).dump();
        }
        bool listed = known.contains({ file, input });
        if (!problem.empty() && !listed)
            failures.push_back("input " + json(input).dump() + ": " + problem);
        if (problem.empty() && listed)
            failures.push_back(
                "input " + json(input).dump() + " passes now: remove it from the known failures");
    }
    EXPECT_GT(checked, 50);
    for (const auto& failure : failures)
        ADD_FAILURE() << failure;
}

TEST(UrlConformance, ToAscii)
{
    check_host_file("toascii.json", false);
}

TEST(UrlConformance, IdnaTestV2)
{
    check_host_file("IdnaTestV2.json", true);
}

TEST(UrlConformance, Icu72GapsClosedByTheParser)
{
    int checked = 0;
    for (const json& entry : load("idna-known-failures.json")) {
        if (!entry.contains("host"))
            continue;
        ++checked;
        const std::string host = entry["host"].get<std::string>();
        auto url = parse("https://" + host + "/x");
        if (entry["output"].is_null()) {
            EXPECT_FALSE(url) << json(host).dump() << " parsed as " << json(url->host()).dump();
            continue;
        }
        ASSERT_TRUE(url) << json(host).dump();
        EXPECT_EQ(url->host(), entry["output"].get<std::string>()) << json(host).dump();
    }
    EXPECT_GT(checked, 0);
}

// A label whose Punycode decodes to text beginning with "xn--" is refused in every spelling; hyphens in
// positions 3 and 4 elsewhere stay allowed, and an ASCII domain is only lower-cased.
TEST(UrlHost, PunycodeDecodingToXnIsRefused)
{
    struct Case {
        const char* input;
        const char* host;  // nullptr: the URL must fail
    };
    const Case cases[] = {
        { "http://\u00e9.xn--xn--a--gua.pt/", nullptr },
        { "http://\u00c9.XN--XN--A--GUA.PT/", nullptr },
        { "http://%C3%A9.xn--xn--a--gua.pt/", nullptr },
        { "http://xn--xn--a--gua.\u00e9/", nullptr },
        { "http://\u00e9.xn--xn---epa/", nullptr },
        { "http://\u00e9.xn--9ca.xn--xn--a--gua/", nullptr },
        { "http://XN--XN--A--GUA.pt/", "xn--xn--a--gua.pt" },
        { "http://\u00e9.ab--c.pt/", "xn--9ca.ab--c.pt" },
        { "http://ab--c\u00e4.pt/", "xn--ab--c-kra.pt" },
        { "http://\u00e9.xn--ab--c-kra.pt/", "xn--9ca.xn--ab--c-kra.pt" },
        { "http://\u00e9.xn--9ca/", "xn--9ca.xn--9ca" },
    };
    for (const auto& c : cases) {
        auto url = parse(c.input);
        if (!c.host) {
            EXPECT_FALSE(url) << c.input << " parsed as " << url->href();
            continue;
        }
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->host(), c.host) << c.input;
    }
}

// ICU 72 converts a label of at most 1000 code points to Punycode and decodes at most 2000 Punycode
// characters; a longer label fails the host, as the note on idna-known-failures.json says. A host whose
// ASCII form is far longer than its UTF-8 must still come out whole.
TEST(UrlHost, LongLabelsAndLongAsciiForms)
{
    auto repeat = [](std::string_view unit, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i)
            out += unit;
        return out;
    };
    struct Case {
        std::string name;
        std::string host;
        std::size_t ascii_size;  // 0: the URL must fail
    };
    const Case cases[] = {
        { "1000 code points", repeat("\u00e9", 1000), 1006 },
        { "1001 code points", repeat("\u00e9", 1001), 0 },
        { "1000 code points beside another label", "a." + repeat("\u00e9", 1000), 2 + 1006 },
        { "2000 Punycode characters", "\u00e9.xn--" + std::string(1995, 'a') + "-9y6o", 8 + 2004 },
        { "2001 Punycode characters", "\u00e9.xn--" + std::string(1996, 'a') + "-b26o", 0 },
        // A label of one two-byte character becomes seven bytes.
        { "many short labels", repeat("\u00e9.", 200) + "pt", 200 * 8 + 2 },
        // U+3300 maps to four katakana: three bytes become thirteen.
        { "a mapping that expands", repeat("\u3300.", 40) + "pt", 40 * 14 + 2 },
    };
    for (const auto& c : cases) {
        auto url = parse("https://" + c.host + "/");
        if (c.ascii_size == 0) {
            EXPECT_FALSE(url) << c.name;
            continue;
        }
        ASSERT_TRUE(url) << c.name;
        EXPECT_EQ(url->hostname().size(), c.ascii_size) << c.name;
        auto again = parse("https://" + url->hostname() + "/");
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(again->hostname(), url->hostname()) << c.name;
    }
}

// The shell parses the stored server address without a base and loads the serialized form.
TEST(UrlServerAddress, ValidAddressesAreNormalised)
{
    struct Case {
        const char* input;
        const char* href;
        const char* host;
    };
    const Case cases[] = {
        { "https://vorblin.example", "https://vorblin.example/", "vorblin.example" },
        { "  HTTPS://Vorblin.Example:443/app?x=1#top\n", "https://vorblin.example/app?x=1#top",
            "vorblin.example" },
        { "http://[2001:DB8:0:0:0::1]:8080/", "http://[2001:db8::1]:8080/", "[2001:db8::1]:8080" },
        { "http://192.168.0.010:80", "http://192.168.0.8/", "192.168.0.8" },
        { "http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1" },
        { "https://bücher.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example" },
        { "vorblin:server", "vorblin:server", "" },
    };
    for (const auto& c : cases) {
        auto url = parse(c.input);
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->href(), c.href) << c.input;
        EXPECT_EQ(url->host(), c.host) << c.input;
    }
}

TEST(UrlServerAddress, InvalidAddressesFail)
{
    const char* inputs[] = {
        "",
        "   ",
        "abc",
        "/relative/path",
        "//vorblin.example/",
        "https://vorblin.example:99999/",
        "https://vorblin.example:65536/",
        "https://vorblin.example:80a/",
        "https://[2001:db8::1/",
        "https://[2001:db8:::1]/",
        "https://256.0.0.1/",
        "https://exa mple.com/",
        "https://user@/",
        "https:///",
    };
    for (const char* input : inputs)
        EXPECT_FALSE(parse(input)) << '"' << input << '"';
}

TEST(UrlParser, PortBoundaries)
{
    EXPECT_EQ(parse("https://h:65535/")->port(), "65535");
    EXPECT_EQ(parse("https://h:0000000000000000000443/")->port(), "");
    EXPECT_EQ(parse("https://h:00080/")->port(), "80");
    EXPECT_EQ(parse("https://h:/")->href(), "https://h/");
    EXPECT_FALSE(parse("https://h:" + std::string(100000, '9') + "/"));
}

// Bytes that are not UTF-8 are decoded with replacement: each maximal bad sequence becomes one U+FFFD.
TEST(UrlParser, InvalidUtf8IsReplaced)
{
    struct Case {
        std::string input;
        std::string pathname;
    };
    const Case cases[] = {
        { "http://h/\xff", "/%EF%BF%BD" },
        { "http://h/\xe2\x82", "/%EF%BF%BD" },
        { "http://h/\xe2\x82x", "/%EF%BF%BDx" },
        { "http://h/\xed\xa0\x80", "/%EF%BF%BD%EF%BF%BD%EF%BF%BD" },
        { "http://h/\xc3\xa9", "/%C3%A9" },
        // The tab is removed only after decoding, so it cannot join the two halves into one character.
        { "http://h/\xc3\t\xa9", "/%EF%BF%BD%EF%BF%BD" },
        { "http://h/\xf0\x9f\x98", "/%EF%BF%BD" },
    };
    for (const auto& c : cases) {
        auto url = parse(c.input);
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->pathname(), c.pathname)
            << json(c.input).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // A replacement character is never a valid host.
    EXPECT_FALSE(parse("http://\xff.example/"));
    EXPECT_FALSE(parse("http://%ff.example/"));
    // Opaque hosts and fragments keep the replacement encoded.
    EXPECT_EQ(parse("foo://\xff/")->host(), "%EF%BF%BD");
    EXPECT_EQ(parse("http://h/#\x80")->hash(), "#%EF%BF%BD");
}

// Inputs far longer than any real address must still return, without deep recursion or quadratic work;
// with either, these would run into the test timeout or overflow the stack.
TEST(UrlParser, LongInputsReturn)
{
    const std::size_t n = 1 << 20;
    std::string dots;
    for (std::size_t i = 0; i < n / 3; ++i)
        dots += "../";
    auto url = parse("http://h/" + dots + "x");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->pathname(), "/x");

    std::string segments;
    for (std::size_t i = 0; i < n / 4; ++i)
        segments += "a/../";
    EXPECT_TRUE(parse("http://h/" + segments)->pathname() == "/");

    std::string ats(n, '@');
    EXPECT_EQ(parse("http://" + ats + "h/")->username().size(), (n - 1) * 3);

    EXPECT_EQ(parse("http://" + std::string(n, 'a') + "/")->hostname().size(), n);
    EXPECT_EQ(parse("http://h/?" + std::string(n, '\''))->search().size(), 1 + 3 * n);
    EXPECT_FALSE(parse("http://[" + std::string(n, ':') + "]/"));
    EXPECT_FALSE(parse("http://" + std::string(n, '1') + "/"));
    EXPECT_FALSE(parse(std::string(n, 'a')));
    EXPECT_EQ(parse(std::string(n, '\t') + "a:" + std::string(n, ' '))->href(), "a:");
    auto unicode = parse("http://" + std::string(n / 2, 'a') + "\xc3\xa9/");
    if (unicode) {
        EXPECT_TRUE(unicode->hostname().starts_with("xn--"));
    }
}

TEST(UrlParser, RelativeResolutionAgainstParsedBase)
{
    auto base = parse("https://user:pw@vorblin.example:8443/a/b/c?q#f");
    ASSERT_TRUE(base);
    struct Case {
        const char* input;
        const char* href;
    };
    const Case cases[] = {
        { "", "https://user:pw@vorblin.example:8443/a/b/c?q" },
        { "#g", "https://user:pw@vorblin.example:8443/a/b/c?q#g" },
        { "?x", "https://user:pw@vorblin.example:8443/a/b/c?x" },
        { "d", "https://user:pw@vorblin.example:8443/a/b/d" },
        { "../../../../d", "https://user:pw@vorblin.example:8443/d" },
        { "/d", "https://user:pw@vorblin.example:8443/d" },
        { "\\\\other\\d", "https://other/d" },
        { "http:d", "http://d/" },
        { "https:d", "https://user:pw@vorblin.example:8443/a/b/d" },
    };
    for (const auto& c : cases) {
        auto url = parse(c.input, &*base);
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->href(), c.href) << c.input;
    }
    auto opaque = parse("mailto:someone@vorblin.example");
    ASSERT_TRUE(opaque);
    EXPECT_FALSE(parse("x", &*opaque));
    EXPECT_EQ(parse("#x", &*opaque)->href(), "mailto:someone@vorblin.example#x");
}

TEST(UrlParser, Origins)
{
    struct Case {
        const char* input;
        const char* origin;
    };
    const Case cases[] = {
        { "https://vorblin.example:443/x", "https://vorblin.example" },
        { "http://vorblin.example:8080/x", "http://vorblin.example:8080" },
        { "ws://[::1]/", "ws://[::1]" },
        { "file:///etc/passwd", "null" },
        { "vorblin://app/index.html", "null" },
        { "blob:https://vorblin.example:444/uuid", "https://vorblin.example:444" },
        { "blob:ftp://vorblin.example/uuid", "null" },
        { "blob:blob:https://vorblin.example/uuid", "null" },
        { "blob:garbage", "null" },
    };
    for (const auto& c : cases) {
        auto url = parse(c.input);
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->origin(), c.origin) << c.input;
    }
}

}  // namespace
