// Stands in for vorblin-gui beside the entry under test and appends what it got to the file
// $ENTRY_REPORT, one line each:
//   adopted PID CLOEXEC   the guard came from the entry (CLOEXEC: 1 when its descriptors are
//                         close-on-exec again); it then takes one later launch, within 30 s:
//   launch CWD ARG...     that launch
//   plain PID ARG...      started without a guard
//   refused MESSAGE       the arguments named no guard
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "main/handoff.hpp"

int main(int argc, char** argv)
{
    const char* report = std::getenv("ENTRY_REPORT");
    if (!report)
        return 2;
    std::ofstream out(report, std::ios::app);
    auto inherited = vorblin::app::inherited_guard(argc, argv);
    if (!inherited) {
        out << "refused " << inherited.error() << std::endl;
        return 1;
    }
    if (!*inherited) {
        out << "plain " << ::getpid();
        for (int i = 0; i < argc; ++i)
            out << " " << argv[i];
        out << std::endl;
        return 0;
    }
    auto& guard = **inherited;
    const int fd = guard.listen_fd();
    const bool cloexec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    out << "adopted " << ::getpid() << " " << cloexec << std::endl;
    for (int waited = 0; waited < 300; ++waited) {
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, 100) <= 0)
            continue;
        if (auto launch = guard.accept()) {
            out << "launch " << launch->cwd;
            for (const auto& arg : launch->args)
                out << " " << arg;
            out << std::endl;
            return 0;
        }
    }
    return 3;
}
