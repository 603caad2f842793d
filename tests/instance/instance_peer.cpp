// The other launch in the guard tests, as its own process.
//   instance_peer primary DIR            take the guard, print "ready", hold it until stdin ends;
//                                        a line on stdin stops its listening first ("left")
//   instance_peer secondary DIR ARG...   take the guard as a later launch ("later", once it knows
//                                        that another instance holds the lock) and hand ARGs over
// Exit status: 0 done, 1 the guard failed (message on stderr), 3 the unexpected role.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "shell/io.hpp"
#include "shell/single_instance.hpp"

int main(int argc, char** argv)
{
    vorblin::shell::io::ignore_sigpipe();
    if (argc < 3)
        return 2;
    const std::string mode = argv[1];
    auto guard = vorblin::shell::InstanceGuard::acquire("de.vorblin.test", std::filesystem::path(argv[2]));
    if (!guard) {
        std::cerr << guard.error() << "\n";
        return 1;
    }
    if (mode == "primary") {
        if (!guard->primary())
            return 3;
        std::cout << "ready" << std::endl;
        char c;
        while (::read(STDIN_FILENO, &c, 1) > 0) {
            if (c == '\n') {
                guard->stop_listening();
                std::cout << "left" << std::endl;
            }
        }
        return 0;
    }
    if (guard->primary())
        return 3;
    std::cout << "later" << std::endl;
    vorblin::shell::Launch launch;
    launch.args.assign(argv + 3, argv + argc);
    launch.cwd = std::filesystem::current_path().string();
    if (const char* token = std::getenv("PEER_TOKEN"))
        launch.activation_token = token;
    auto handed = guard->hand_over(launch, std::chrono::seconds(10));
    if (!handed) {
        std::cerr << handed.error() << "\n";
        return 1;
    }
    if (*handed == vorblin::shell::HandOver::TookOver) {
        // Now the running instance itself: say so and hold the guard like a primary.
        std::cout << "took over" << std::endl;
        char c;
        while (::read(STDIN_FILENO, &c, 1) > 0) { }
    }
    return 0;
}
