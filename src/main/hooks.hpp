// The handlers that the process start registers with the shell.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/early_read.hpp"
#include "shell/data_dir_lock.hpp"
#include "shell/shell.hpp"

namespace vorblin::app {

// What the process start begins before the toolkit is loaded, for the set-up to take over: the
// data directory, its lock and the read of the stored settings.
struct HeadStart {
    std::filesystem::path data_dir;
    shell::DataDirLock lock;
    std::optional<backend::EarlyRead> read;
};

// Begins the head start, for a process that holds the instance guard and has a display named;
// nothing where any step fails, and the set-up then takes each step itself and says what failed. Starts no
// thread.
std::optional<HeadStart> begin_head_start();

// Creates the data directory with its missing parents and registers the one Desktop state;
// takes over what `head` began for the same directory and ends the rest of it.
std::expected<void, std::string> setup(shell::App& app, HeadStart* head = nullptr);

// A later launch brings the main window to the front, if it is still open, with the
// launcher's activation token when it brought one.
void second_launch(shell::App& app, const std::vector<std::string>& args, const std::string& cwd,
    std::string_view activation_token = {});

// Stops the local server once the event loop has ended.
void on_event(shell::App& app, shell::AppEvent event);

shell::Hooks hooks(std::optional<HeadStart> head = std::nullopt);

}  // namespace vorblin::app
