// Test support: a recording fake of the application handle and its windows, and a sandbox
// with a data directory and a directory that plays the one of the running executable.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/fake_app.hpp"
#include "backend/desktop.hpp"
#include "shell/shell.hpp"

namespace vorblin::backend::testing {

namespace fs = std::filesystem;

using vorblin::testing::FakeApp;
using vorblin::testing::RecordingWindows;

inline std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, std::string_view text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), std::streamsize(text.size()));
}

// Polls `condition` until it holds or a generous deadline has passed.
inline bool eventually(
    const std::function<bool()>& condition, std::chrono::seconds deadline = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// True while the process exists and has not been collected yet (a zombie counts as gone only
// once it has been collected; it is reported as running).
inline bool process_exists(pid_t pid)
{
    return ::kill(pid, 0) == 0;
}

inline std::string describe(const shell::JsonResult& result)
{
    return result ? "value " + result->dump() : "message \"" + result.error() + "\"";
}

// A temporary tree: bin/ stands for the directory of the running executable, the data
// directory has a space and a non-ASCII letter in its name so that it must travel as one
// raw argument. A registered Desktop points at it; whatever the slot holds at the end is stopped.
class Sandbox {
public:
    Sandbox()
    {
        std::string pattern = (fs::temp_directory_path() / "vorblin-backend-XXXXXX").string();
        root = mkdtemp(pattern.data());
        bin = root / "bin";
        data = root / "Daten ä";
        fs::create_directories(bin);
        fs::create_directories(data);
        app.executable = bin / "vorblin";
        register_desktop(app, data);
    }
    ~Sandbox()
    {
        {
            auto guard = state().backend.lock();
            stop(*guard);
        }
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    Desktop& state() { return *app.registry.get<Desktop>(); }

    // Installs the test's stand-in program as bin/vorblin-backend.
    void install_fixture() { fs::create_symlink(BACKEND_FIXTURE, bin / "vorblin-backend"); }

    // Installs a shell script as bin/vorblin-backend.
    void install_script(const std::string& body)
    {
        write_file(bin / "vorblin-backend", "#!/bin/sh\n" + body);
        fs::permissions(bin / "vorblin-backend", fs::perms(0755));
    }

    std::string events() { return read_file(data / "events"); }

    // Waits until the fixture server `pid` has announced itself.
    bool server_started(pid_t pid)
    {
        return eventually(
            [&] { return events().find("start " + std::to_string(pid) + "\n") != std::string::npos; });
    }

    fs::path root;
    fs::path bin;
    fs::path data;
    FakeApp app;
};

}  // namespace vorblin::backend::testing
