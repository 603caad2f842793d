/*
 * Builds a scratch directory with two logging shell scripts and the desktop entries and default
 * lists that route web and mail links to them, then redirects this process's environment there.
 * The log files are the only channel between the started scripts and the tests: the scripts
 * append, and the accessors read the files afresh on every call. The environment changes once,
 * when get() first constructs the object, so that has to happen before anything reads these
 * variables.
 */
#include "stand_in_desktop.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "harness.hpp"

namespace vorblin::test {

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A program that appends each argument as a line to `log`, whole lines at once.
void add_program(const fs::path& data, const fs::path& bin, const std::string& id, const std::string& mime,
    const fs::path& log)
{
    const fs::path script = bin / id;
    // An argument becomes one line, so a start with two URLs logs two lines and a start with none
    // logs nothing.
    write(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() + "'; done\n");
    // A file made through ofstream has no execute permission, and Exec names the script directly.
    fs::permissions(script, fs::perms::owner_all);
    write(data / "applications" / (id + ".desktop"),
        "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + script.string()
            + " %u\nMimeType=" + mime + "\nNoDisplay=true\nTerminal=false\n");
}

// A log that does not exist yet gives an empty list, because the first getline on the unopened
// stream fails.
std::vector<std::string> lines_of(const fs::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace

StandInDesktop::StandInDesktop()
{
    const fs::path root = scratch_dir("stand-in-desktop");
    const fs::path data = root / "data";
    const fs::path config = root / "config";
    // Both log paths are set first because the scripts are written with them inside.
    browser_log_ = root / "browser.log";
    mail_log_ = root / "mail.log";
    add_program(data, root / "bin", "vorblin-test-browser", "x-scheme-handler/http;x-scheme-handler/https;",
        browser_log_);
    add_program(data, root / "bin", "vorblin-test-mail", "x-scheme-handler/mailto;", mail_log_);
    const std::string defaults = "[Default Applications]\n"
                                 "x-scheme-handler/http=vorblin-test-browser.desktop\n"
                                 "x-scheme-handler/https=vorblin-test-browser.desktop\n"
                                 "x-scheme-handler/mailto=vorblin-test-mail.desktop\n";
    write(config / "mimeapps.list", defaults);
    write(data / "applications" / "mimeapps.list", defaults);
    // Nothing is written below home, so unlike the others this directory has to be made
    // explicitly.
    fs::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The system's directories stay behind ours: GTK's settings schemas live there.
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    ::setenv("XDG_DATA_DIRS",
        (data.string() + ":" + (dirs && *dirs ? dirs : "/usr/local/share:/usr/share")).c_str(), 1);
    // Desktops name themselves here; GIO reads per-desktop defaults, of which we have none.
    ::unsetenv("XDG_CURRENT_DESKTOP");
}

StandInDesktop& StandInDesktop::get()
{
    // A function-local static is constructed on the first call only, so later calls leave files
    // and environment alone.
    static StandInDesktop desktop;
    return desktop;
}

std::vector<std::string> StandInDesktop::browser_urls() const
{
    return lines_of(browser_log_);
}

std::vector<std::string> StandInDesktop::mail_urls() const
{
    return lines_of(mail_log_);
}

}  // namespace vorblin::test
