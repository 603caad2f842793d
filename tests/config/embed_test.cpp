// The embedding tool, through the same CMake function the configuration uses, on fixture
// files chosen for what can go wrong: multi-byte text, an empty file, every byte value.
#include <gtest/gtest.h>

#include <brotli/decode.h>

#include "shell/assets.hpp"
#include "support.hpp"

namespace vorblin::test::fixture {
std::span<const shell::Asset> assets();
std::string_view script_hash();
}  // namespace vorblin::test::fixture

namespace {

using namespace vorblin;

TEST(Embed, HashHelperKnownAnswers)
{
    // Known SHA-256 values, so that the independent check below is itself trustworthy.
    EXPECT_EQ(test::sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(test::sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(Embed, EveryFileRoundTripsWithKeyAndType)
{
    struct Case {
        std::string_view key;
        std::string_view mime;
        const char* file;
    };
    const Case cases[] = {
        { "/page.html", "text/html", "page.html" },
        { "/script.js", "text/javascript", "script.js" },
        { "/empty.css", "text/css", "empty.css" },
        { "/bytes.bin", "application/octet-stream", "bytes.bin" },
    };
    auto table = test::fixture::assets();
    ASSERT_EQ(table.size(), std::size(cases));
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].key));
        const auto expected = test::read_file(std::string(VORBLIN_FIXTURE_DIR "/") + cases[i].file);
        EXPECT_EQ(table[i].key, cases[i].key);
        EXPECT_EQ(table[i].mime, cases[i].mime);
        EXPECT_EQ(table[i].size, expected.size());
        auto served = shell::load_asset(table, cases[i].key);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(*served, expected);
    }
}

TEST(Embed, StoredBytesAreAStandardBrotliStream)
{
    // Decoded here without the shell's helper and with the large-window extension refused,
    // which is what a decoder that knows only RFC 7932 would do.
    for (const auto& asset : test::fixture::assets()) {
        SCOPED_TRACE(std::string(asset.key));
        std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
            BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
        ASSERT_TRUE(BrotliDecoderSetParameter(decoder.get(), BROTLI_DECODER_PARAM_LARGE_WINDOW, 0));
        std::string out(asset.size + 16, '\0');
        std::size_t in_left = asset.compressed.size();
        const std::uint8_t* in = asset.compressed.data();
        std::size_t out_left = out.size();
        auto* next = reinterpret_cast<std::uint8_t*>(out.data());
        auto result = BrotliDecoderDecompressStream(decoder.get(), &in_left, &in, &out_left, &next, nullptr);
        EXPECT_EQ(result, BROTLI_DECODER_RESULT_SUCCESS);
        EXPECT_EQ(in_left, 0u);
        EXPECT_EQ(out.size() - out_left, asset.size);
    }
}

TEST(Embed, ScriptHashCoversTheEmbeddedScript)
{
    const auto script = test::read_file(VORBLIN_FIXTURE_DIR "/script.js");
    EXPECT_EQ(test::fixture::script_hash(), test::sha256_source(script));
}

}  // namespace
