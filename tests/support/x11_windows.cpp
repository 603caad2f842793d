#include "support/x11_windows.hpp"

#include <cctype>
#include <sstream>
#include <thread>

#include "support/child.hpp"

namespace vorblin::testing {

namespace {

// One look; nullopt when it was cut short. xdotool exits 1 both when nothing matched and when an
// X error ended it, so only its output tells the two apart.
std::optional<std::vector<std::string>> look(const std::string& title)
{
    auto search
        = ChildProcess::start("/usr/bin/xdotool", { "search", "--onlyvisible", "--name", "^" + title + "$" });
    if (!search)
        return std::nullopt;
    auto status = search->wait(std::chrono::seconds(30));
    if (!status || (*status != 0 && *status != 1))
        return std::nullopt;
    std::vector<std::string> ids;
    std::istringstream lines(search->output());
    for (std::string line; std::getline(lines, line);) {
        if (line.empty())
            continue;
        for (unsigned char c : line)
            if (!std::isdigit(c))
                return std::nullopt;  // "X Error of failed request: ..."
        ids.push_back(line);
    }
    return ids;
}

}  // namespace

std::optional<std::vector<std::string>> mapped_windows(
    const std::string& title, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (auto ids = look(title))
            return ids;
        if (std::chrono::steady_clock::now() > end)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace vorblin::testing
