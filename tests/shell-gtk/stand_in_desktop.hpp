// A stand-in default browser and mail program: desktop entries registered for http, https and
// mailto in XDG directories of this test process's own, each a script that appends its
// arguments to a file. GIO finds them as it finds a user's real programs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vorblin::test {

class StandInDesktop {
public:
    // Points HOME and the XDG directories of this process at a scratch directory with the
    // stand-ins, the first time only; call before the application starts.
    static StandInDesktop& get();

    // The URLs each program received so far, one per start and argument, in order.
    std::vector<std::string> browser_urls() const;
    std::vector<std::string> mail_urls() const;

private:
    StandInDesktop();
    std::filesystem::path browser_log_;
    std::filesystem::path mail_log_;
};

}  // namespace vorblin::test
