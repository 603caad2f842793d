// libFuzzer target for the URL parser: any input must return, and a parsed URL must serialize to a string
// that parses back to the same URL. Run by hand, for example:
//   tests/fuzz/make_url_corpus.py corpus
//   ./url_fuzz -dict=tests/fuzz/url.dict -max_total_time=600 -max_len=4096 -jobs=6 -workers=6 corpus
#include "url/url.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using vorblin::url::Url;

std::string all_components(const Url& url)
{
    std::string out;
    for (const std::string& part : { url.href(), url.origin(), url.protocol(), url.username(), url.password(),
             url.host(), url.hostname(), url.port(), url.pathname(), url.search(), url.hash() }) {
        out.append(part);
        out.push_back('\0');
    }
    return out;
}

void check_round_trip(std::string_view input, const Url& url)
{
    const std::string href = url.href();
    auto again = vorblin::url::parse(href);
    if (!again) {
        std::fprintf(stderr, "serialized form does not parse: input %.*s href %s\n",
            static_cast<int>(input.size()), input.data(), href.c_str());
        std::abort();
    }
    if (all_components(*again) != all_components(url)) {
        std::fprintf(stderr, "serialized form reads back differently: href %s reparsed %s\n", href.c_str(),
            again->href().c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::array<std::optional<Url>, 5> bases = {
        vorblin::url::parse("https://user:pw@example.org:8080/a/b/c?q#f"),
        vorblin::url::parse("file:///C:/dir/file"),
        vorblin::url::parse("file://host/dir/"),
        vorblin::url::parse("sc://h/p/q"),
        vorblin::url::parse("mailto:someone@example.org?subject=x"),
    };
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto url = vorblin::url::parse(input))
        check_round_trip(input, *url);
    for (const auto& base : bases) {
        if (auto url = vorblin::url::parse(input, &*base))
            check_round_trip(input, *url);
    }
    return 0;
}
