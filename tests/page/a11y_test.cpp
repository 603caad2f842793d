// The launcher page through the accessibility tree: the real program with the development
// backend beside it and a home of its own, probed over AT-SPI by a11y_probe.py the way a screen
// reader reaches it, by role and visible name.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace vorblin::page_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Whether some name in `names` starts with `prefix` (entries add their current text).
bool has(const json& names, const std::string& prefix)
{
    if (!names.is_array())
        return false;
    return std::any_of(names.begin(), names.end(),
        [&](const json& name) { return name.is_string() && name.get<std::string>().starts_with(prefix); });
}

json result_of(const std::string& output)
{
    auto at = output.rfind("RESULT ");
    if (at == std::string::npos)
        return nullptr;
    auto end = output.find('\n', at);
    auto line = output.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
    return json::parse(line, nullptr, false);
}

TEST(Accessibility, ControlsAreNamedByTheirLabelsAndTheStatusLinesAreReachable)
{
    auto root = test::scratch_dir("a11y");
    fs::create_directories(root / "home");
    fs::create_directories(root / "run");
    ::chmod((root / "run").c_str(), 0700);
    test::ChildProcess::Options options;
    options.environment
        = { { "HOME", (root / "home").string() }, { "XDG_RUNTIME_DIR", (root / "run").string() },
              { "XDG_DATA_HOME", (root / "home/.local/share").string() } };
    auto shell = test::ChildProcess::start(VORBLIN_SHELL, {}, options);
    ASSERT_TRUE(shell) << shell.error();

    auto probe
        = test::ChildProcess::start("/usr/bin/python3", { VORBLIN_A11Y_PROBE, std::to_string(shell->pid()) });
    ASSERT_TRUE(probe) << probe.error();
    auto status = probe->wait(240s);
    ASSERT_TRUE(status) << "the probe did not finish:\n" << probe->output();
    json result = result_of(probe->output());
    ASSERT_TRUE(result.is_object()) << probe->output();
    ASSERT_FALSE(result.contains("error")) << probe->output() << "\nshell:\n" << shell->output();
    EXPECT_EQ(*status, 0);
    SCOPED_TRACE(result.dump(2));

    // The three cards are radio buttons named by their label: title and subtitle.
    EXPECT_EQ(result["radios"],
        json({ "Auf diesem Computer SQLite · kein Datenbankserver nötig",
            "Externe Datenbank MySQL · eigener Server oder im Netzwerk",
            "Vorblin-Server Gemeinsame Daten und Anmeldung mit der Web-Version" }));
    for (const char* button : { "Verbindung prüfen", "Speichern & starten" })
        EXPECT_TRUE(has(result["buttons"], button)) << button;
    // Hidden buttons are not offered.
    EXPECT_FALSE(has(result["buttons"], "Abbrechen"));
    EXPECT_FALSE(has(result["buttons"], "Verbindungs-Einstellungen"));

    // Fields are named by their label alone, not by their value or placeholder; hints describe them.
    EXPECT_EQ(result["mysql_entries"], json({ "Benutzer", "Datenbank", "Port", "Server" }));
    EXPECT_EQ(result["mysql_passwords"], json({ "Passwort" }));
    EXPECT_TRUE(has(result["mysql_boxes"], "TLS mit Zertifikatsprüfung verwenden"));
    EXPECT_EQ(result["server_entries"], json({ "Server-Adresse" })) << "the MySQL fields are hidden again";
    EXPECT_TRUE(result["server_descriptions"]["Server-Adresse"].get<std::string>().starts_with(
        "Die Anmeldung erfolgt im Serverfenster"));

    ASSERT_TRUE(result["message"].is_object());
    EXPECT_EQ(result["message"]["role"], result["message"]["status_role"]);
    EXPECT_EQ(result["message"]["xml_roles"], "status");
    EXPECT_EQ(result["message"]["live"], "polite");
    // Pressing the button through the tree runs the real check with the development backend.
    EXPECT_EQ(result["message_after_check"], "Verbindung erfolgreich.");

    // The header's storage label is a status too, and after the save it says where Vorblin runs.
    ASSERT_TRUE(result["backend_label"].is_object());
    EXPECT_EQ(result["backend_label"]["role"], result["message"]["status_role"]);
    EXPECT_EQ(result["backend_label"]["xml_roles"], "status");
    EXPECT_EQ(result["backend_label_text"], "SQLite · lokal");

    shell->signal(SIGTERM);
    EXPECT_TRUE(shell->wait(30s));
}

}  // namespace
}  // namespace vorblin::page_test
