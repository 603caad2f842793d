// Watches the X server's root window for startup-notification messages, as a launcher's
// progress indicator does, on a connection of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vorblin::test {

class StartupMessages {
public:
    // Connects to $DISPLAY; ok() is false without an X server.
    StartupMessages();
    ~StartupMessages();
    StartupMessages(const StartupMessages&) = delete;
    StartupMessages& operator=(const StartupMessages&) = delete;

    bool ok() const;
    // Reads what has arrived and returns every complete message so far ("remove: ID=...").
    const std::vector<std::string>& messages();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vorblin::test
