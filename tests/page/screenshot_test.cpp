// Pictures of the four views at the window's initial size and at its minimum, for a person to
// look at, plus the few layout facts that a picture shows and a script can measure: the choice
// cards side by side, long texts wrapped instead of widening the page, and the interface frame
// filling the window below the header.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>

#include "support.hpp"

namespace vorblin::page_test {
namespace {

using test::HttpFixture;

struct Size {
    int width;
    int height;
};

void PrintTo(const Size& size, std::ostream* out)
{
    *out << size.width << "x" << size.height;
}

class Screenshots : public ::testing::TestWithParam<Size> {
protected:
    std::string name(std::string_view view) const
    {
        return "page-" + std::string(view) + "-" + std::to_string(GetParam().width) + "x"
            + std::to_string(GetParam().height);
    }
};

void snap(PageApp& page, const std::string& name)
{
    // Two animation frames: the last DOM change has been laid out and painted.
    page.js("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));");
    auto file = page.gui().snapshot("main", name);
    ASSERT_TRUE(file) << file.error();
    std::cout << "snapshot: " << file->string() << "\n";
}

// Whether the page has grown wider than the window.
bool overflows(PageApp& page)
{
    return page.js("return document.documentElement.scrollWidth > window.innerWidth;") == true;
}

TEST_P(Screenshots, EveryView)
{
    // Long unbreakable texts, to show that they wrap.
    const std::string data_dir
        = "/home/anna-katharina-mustermann-schmidt/.local/share/de.vorblin.vorblin.desktop/"
          "profile-with-a-very-long-name-that-does-not-fit-on-one-line";
    const std::string remote = "https://vorblin-finanzen.sehr-lange-subdomain-fuer-den-test.example.de/"
                               "instanz/haushalt-mustermann-schmidt";

    std::atomic<bool> ready { false };
    HttpFixture server;
    server.handle("/healthz", [&](const HttpFixture::Request&) {
        HttpFixture::Response response;
        response.status = ready ? 200 : 503;
        response.content_type = "text/plain";
        response.headers = { { "Access-Control-Allow-Origin", "vorblin://localhost" } };
        return response;
    });
    server.page("/",
        "<!DOCTYPE html><html lang=de><meta charset=utf-8><title>Finanzen</title>"
        "<body style='margin:0;background:#eef3f7;font:16px sans-serif'>"
        "<h1 style='margin:0;padding:20px;background:#243e53;color:white'>"
        "Vorblin Finanzübersicht</h1>"
        "<p style='padding:20px'>Die Oberfläche des lokalen Servers.</p>");
    const std::string local = "http://127.0.0.1:" + std::to_string(server.port());

    auto backend = ScriptedBackend::create();
    backend->answer("read",
        read_answer({ .server_url = remote,
            .password_saved = true,
            .data_dir = data_dir,
            .mysql = { { "host", "db.intern" }, { "database", "vorblin" }, { "user", "anna" } } }));
    auto config = PageApp::default_config();
    config.windows.at(0).width = GetParam().width;
    config.windows.at(0).height = GetParam().height;
    PageApp page(backend, config);
    page.run([&](PageApp& page) {
        ASSERT_TRUE(page.wait_idle());
        // The page gets the window's whole inner size; the menu bar sits above it.
        auto viewport = page.js("return [window.innerWidth, window.innerHeight];");
        ASSERT_TRUE(viewport.is_array());
        const int view_height = viewport[1].get<int>();
        EXPECT_EQ(viewport[0], GetParam().width);
        EXPECT_EQ(view_height, GetParam().height);
        std::cout << "viewport: " << viewport.dump() << "\n";

        snap(page, name("setup-sqlite"));
        EXPECT_EQ(page.js("return new Set(Array.from(document.querySelectorAll('.choice'),"
                          " (card) => card.getBoundingClientRect().top)).size;"),
            1)
            << "the three choice cards should stand side by side";
        EXPECT_FALSE(overflows(page));

        page.choose("server");
        page.type("server_url", remote);
        snap(page, name("setup-server"));
        page.choose("mysql");
        snap(page, name("setup-mysql"));
        EXPECT_FALSE(page.hidden("clear-password-row"));
        page.js("window.scrollTo(0, document.body.scrollHeight);");
        snap(page, name("setup-mysql-bottom"));
        EXPECT_FALSE(overflows(page));
        page.js("window.scrollTo(0, 0);");

        // A local start that waits until the test lets the health path answer.
        page.choose("sqlite");
        backend->answer("save", Json::object());
        backend->answer("start", local_start(local));
        page.save();
        ASSERT_TRUE(page.wait_for("!document.getElementById('loading').hidden"));
        ASSERT_TRUE(page.gui().wait_until([&] { return server.hits("/healthz") >= 1; }));
        snap(page, name("loading"));
        ready = true;
        ASSERT_TRUE(page.wait_idle());
        ASSERT_TRUE(page.gui().wait_until([&] { return server.hits("/") >= 1; }));
        ASSERT_TRUE(page.wait_for("document.getElementById('workspace').getBoundingClientRect().height > 0"));
        snap(page, name("workspace"));
        auto frame = page.js("const box = document.getElementById('workspace').getBoundingClientRect();"
                             "const style = getComputedStyle(document.getElementById('workspace'));"
                             "return [box.top, box.width, Math.round(box.height), style.borderTopWidth,"
                             " document.documentElement.scrollHeight];");
        EXPECT_EQ(frame, Json::array({ 62, GetParam().width, view_height - 62, "0px", view_height }))
            << "the frame fills the window below the header, without a border or a scroll bar";

        // A remote server with a long address.
        page.click("open-settings");
        ASSERT_TRUE(page.wait_for("!document.getElementById('setup').hidden"));
        snap(page, name("settings-reopened"));
        backend->answer("start", remote_start(remote));
        page.choose("server");
        page.save();
        ASSERT_TRUE(page.wait_idle());
        ASSERT_EQ(page.text("server-address"), remote);
        snap(page, name("server-status"));
        EXPECT_FALSE(overflows(page));
    });
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Screenshots, ::testing::Values(Size { 1280, 860 }, Size { 860, 620 }), [](const auto& info) {
        const Size& size = info.param;
        return std::to_string(size.width) + "x" + std::to_string(size.height);
    });

}  // namespace
}  // namespace vorblin::page_test
