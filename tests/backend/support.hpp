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

#include "backend/desktop.hpp"
#include "shell/shell.hpp"
#include "support/fake_app.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace vorblin::backend::testing {

namespace fs = std::filesystem;

// FakeApp, RecordingWindows, TempDir, read_file, write_file, eventually.
using namespace vorblin::testing;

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

// How many lines of `text` begin with `line` (an event log has one event a line).
inline std::size_t count(const std::string& text, const std::string& line)
{
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        if (at == 0 || text[at - 1] == '\n')
            ++n;
    return n;
}

// A temporary tree: bin/ stands for the directory of the running executable, the data
// directory has a space and a non-ASCII letter in its name so that it must travel as one
// raw argument. A registered Desktop points at it; whatever the slot holds at the end is stopped.
class Sandbox {
public:
    Sandbox() : root(dir_.path())
    {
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
    }

    Desktop& state() { return *app.registry.get<Desktop>(); }

    // Installs the stand-in program as bin/vorblin-backend, misbehaving as `mode` (a row of its
    // table) says.
    void install_stand_in(std::string_view mode = "answer")
    {
        write_file(data / "stand-in-mode", mode);
        fs::create_symlink(VORBLIN_STAND_IN, bin / "vorblin-backend");
    }

    std::string events() { return read_file(data / "events"); }

    // Waits until the stand-in server `pid` has announced itself.
    bool server_started(pid_t pid)
    {
        return eventually(
            [&] { return events().find("start " + std::to_string(pid) + "\n") != std::string::npos; });
    }

private:
    TempDir dir_ { "vorblin-backend" };

public:
    fs::path root;
    fs::path bin;
    fs::path data;
    FakeApp app;
};

}  // namespace vorblin::backend::testing
