// The asset scheme's answers without a web view, on a small table built here: status, type,
// body and the policy header for each kind of request.
#include <brotli/encode.h>

#include <gtest/gtest.h>

#include "shell/assets.hpp"

using namespace vorblin::shell;

namespace {

struct StoredAsset {
    std::string key, mime, content;
    std::vector<std::uint8_t> compressed;
};

// The returned vector holds exactly the compressed bytes, trimmed from a buffer sized for the
// worst case. A failed encode is reported by EXPECT_TRUE, because ASSERT_TRUE returns no value and
// would not compile in a function that returns one.
std::vector<std::uint8_t> compress(const std::string& text)
{
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    // Read as the capacity of the buffer, then overwritten with the number of bytes produced.
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
        text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

class AssetTable : public ::testing::Test {
protected:
    AssetTable()
    {
        for (auto [key, mime, content] : std::initializer_list<std::array<const char*, 3>> {
                 { "/index.html", "text/html", "<!doctype html><p>Hallo</p>" },
                 { "/desktop.js", "text/javascript", "void 0;" },
                 { "/latin.css", "text/css; charset=iso-8859-1", "p{}" },
                 { "/blob", "", "\x01\x02" },
                 { "/Ärger.txt", "text/plain", "ä" },
             })
            stored.push_back({ key, mime, content, compress(content) });
        // Stored bytes that do not decompress to the recorded size: a broken build.
        stored.push_back({ "/broken.html", "text/html", "", compress("longer than recorded") });
        // Runs once stored is complete, because push_back may move earlier elements and their
        // strings with them. The recorded size is the uncompressed one: 3 for "p{}", but 0 for
        // /broken.html, whose bytes expand to 20.
        for (const auto& s : stored)
            assets.push_back({ s.key, s.mime, s.compressed, s.content.size() });
        config.assets = assets;
        config.policy.directives = { { "default-src", { "'none'" } }, { "script-src", { "'self'" } },
            { "style-src", { "'self'" } } };
        config.policy.script_hashes = { "'sha256-all'" };
        // Keyed by path, so this hash joins script-src for /index.html, after the one from
        // script_hashes.
        config.policy.document_hashes = { { "/index.html", { "'sha256-index'" } } };
    }

    // Members are destroyed in reverse order, so stored outlives the table and the config built
    // from it.
    std::vector<StoredAsset> stored;
    std::vector<Asset> assets;
    Config config;
};

}  // namespace

TEST_F(AssetTable, EachFileIsServedWithItsTypeAndHtmlWithItsPolicy)
{
    struct Case {
        std::string_view path;
        std::string type;
        std::string body;
        Headers headers;
    };
    // A text type without a charset gains utf-8, one that names a charset keeps it, and an empty
    // type becomes application/octet-stream. Of these files, just the HTML page carries a header.
    const Case cases[] = {
        { "/index.html", "text/html; charset=utf-8", "<!doctype html><p>Hallo</p>",
            { { "Content-Security-Policy",
                "default-src 'none'; script-src 'self' 'sha256-all' 'sha256-index'; style-src 'self'" } } },
        { "/desktop.js", "text/javascript; charset=utf-8", "void 0;", {} },
        { "/latin.css", "text/css; charset=iso-8859-1", "p{}", {} },
        { "/blob", "application/octet-stream", "\x01\x02", {} },
        { "/Ärger.txt", "text/plain; charset=utf-8", "ä", {} },
    };
    for (const auto& c : cases) {
        auto response = asset_response(config, "localhost", c.path);
        EXPECT_EQ(response.status, 200) << c.path;
        EXPECT_EQ(response.content_type, c.type) << c.path;
        EXPECT_EQ(response.body, c.body) << c.path;
        EXPECT_EQ(response.headers, c.headers) << c.path;
    }
}

TEST_F(AssetTable, AnythingElseIsNotFound)
{
    // Host and path must match exactly: case, the leading slash and a trailing slash all count.
    // /broken.html is in the table, yet its length mismatch gives the same answer as a missing
    // file, not a partial body.
    const std::pair<std::string_view, std::string_view> cases[] = {
        { "127.0.0.1", "/index.html" },
        { "", "/index.html" },
        { "Localhost", "/index.html" },
        { "localhost", "/missing.html" },
        { "localhost", "index.html" },
        { "localhost", "" },
        { "localhost", "/index.html/" },
        { "localhost", "/broken.html" },
    };
    for (const auto& [host, path] : cases) {
        auto response = asset_response(config, host, path);
        EXPECT_EQ(response.status, 404) << host << path;
        EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(response.body, "Nicht gefunden");
        EXPECT_TRUE(response.headers.empty());
    }
}
