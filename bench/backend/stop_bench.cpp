// How long backend::stop takes to return once the server it stops has exited. The server stand-in
// (term_child.c) ends a random 0-100 ms after SIGTERM and writes the monotonic time of its exit;
// the time from then until stop returns is the figure. Prints one JSON object: for each run, the
// figure of every stop in nanoseconds.
//
//   stop_bench [--runs N] [--stops M]
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/desktop.hpp"
#include "backend/process.hpp"
#include "shell/io.hpp"

namespace {

std::int64_t monotonic_ns()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool read_exact(int fd, void* data, std::size_t size)
{
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, at, size);
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    vorblin::shell::io::ignore_sigpipe();
    int runs = 7;
    int stops = 30;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--runs")
            runs = std::atoi(argv[++i]);
        else if (arg == "--stops")
            stops = std::atoi(argv[++i]);
    }
    // A fixed seed: every run of the benchmark lingers the same way.
    std::mt19937 random(20261218);
    std::uniform_int_distribution<int> linger_us(0, 100'000);

    nlohmann::json result { { "runs", nlohmann::json::array() }, { "lingered_us", nlohmann::json::array() } };
    for (int run = 0; run < runs; ++run) {
        std::vector<std::int64_t> figures;
        for (int i = 0; i < stops; ++i) {
            auto pipe = vorblin::backend::make_pipe();
            if (!pipe) {
                std::cerr << "pipe failed\n";
                return 1;
            }
            int delay = linger_us(random);
            auto child = vorblin::backend::spawn({ TERM_CHILD, { std::to_string(delay) },
                vorblin::backend::null_device, pipe->write.get(), vorblin::backend::null_device });
            if (!child) {
                std::cerr << "spawn failed\n";
                return 1;
            }
            pipe->write.reset();
            char ready = 0;
            if (!read_exact(pipe->read.get(), &ready, 1)) {
                std::cerr << "the child did not get ready\n";
                return 1;
            }
            vorblin::backend::Backend backend;
            backend.child = std::move(*child);
            vorblin::backend::stop(backend);
            const auto returned = monotonic_ns();
            std::int64_t exited = 0;
            if (!read_exact(pipe->read.get(), &exited, sizeof exited)) {
                std::cerr << "the child did not report its exit\n";
                return 1;
            }
            figures.push_back(returned - exited);
            result["lingered_us"].push_back(delay);
        }
        result["runs"].push_back(figures);
    }
    std::cout << result.dump() << '\n';
    return 0;
}
