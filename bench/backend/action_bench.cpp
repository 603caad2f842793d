// What run_action adds to the bare cost of running a program: run_action("read") against the
// fixture backend, interleaved block by block with the bare posix_spawn + read floor of
// bench/shell/bench_page.hpp, in one plain process without a display. Together with the bridge
// benchmark this splits the desktop_read round trip into the backend layer's part and the
// web engine's; the round trip of an empty job through the blocking worker pool is measured
// beside them. Prints one JSON object with the durations in nanoseconds.
//
//   action_bench --fixture DIR/vorblin-backend [--blocks N] [--per-block M]
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "../shell/bench_page.hpp"
#include "backend/action.hpp"
#include "backend/desktop.hpp"
#include "shell/io.hpp"
#include "shell/worker_pool.hpp"

namespace {

class NoWindows final : public vorblin::shell::Windows {
public:
    bool exists(std::string_view) override { return false; }
    bool show(std::string_view) override { return false; }
    bool focus(std::string_view) override { return false; }
    bool close(std::string_view) override { return false; }
    bool navigate(std::string_view, std::string_view) override { return false; }
    bool create(const vorblin::shell::WindowSpec&) override { return false; }
};

// Just enough of an application for run_action: the state registry and the executable's path,
// which places the backend program beside it.
class BenchApp final : public vorblin::shell::App {
public:
    explicit BenchApp(std::filesystem::path executable) : executable_(std::move(executable)) { }
    vorblin::shell::StateRegistry& state() override { return state_; }
    vorblin::shell::Windows& windows() override { return windows_; }
    std::expected<std::filesystem::path, std::string> executable_path() override { return executable_; }
    void spawn_blocking(std::function<void()> job) override { job(); }
    void quit() override { }

private:
    std::filesystem::path executable_;
    vorblin::shell::StateRegistry state_;
    NoWindows windows_;
};

}  // namespace

int main(int argc, char** argv)
{
    vorblin::shell::io::ignore_sigpipe();
    std::string fixture;
    int blocks = 10;
    int per_block = 50;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--fixture")
            fixture = argv[++i];
        else if (arg == "--blocks")
            blocks = std::atoi(argv[++i]);
        else if (arg == "--per-block")
            per_block = std::atoi(argv[++i]);
    }
    if (fixture.empty()) {
        std::cerr << "action_bench needs --fixture DIR/vorblin-backend\n";
        return 2;
    }
    auto dir = std::filesystem::path(fixture).parent_path();
    BenchApp app(dir / "vorblin");
    vorblin::backend::register_desktop(app, dir / "data");

    // One hand-off to the blocking worker pool and one back, as a command makes them (the way back
    // here is a condition variable, not the GLib main loop), with nothing to do in between.
    vorblin::shell::WorkerPool pool;
    std::vector<std::int64_t> actions, floor, hops;
    auto hop = [&] {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        const auto start = vorblin::bench::monotonic_ns();
        pool.submit([&] {
            std::lock_guard lock(mutex);
            done = true;
            done_cv.notify_one();
        });
        std::unique_lock lock(mutex);
        done_cv.wait(lock, [&] { return done; });
        hops.push_back(vorblin::bench::monotonic_ns() - start);
    };
    for (int block = 0; block < blocks; ++block) {
        for (int i = 0; i < per_block; ++i)
            hop();
        for (int i = 0; i < per_block; ++i) {
            const auto start = vorblin::bench::monotonic_ns();
            auto answer = vorblin::backend::run_action(app, "read", std::nullopt);
            const auto took = vorblin::bench::monotonic_ns() - start;
            if (!answer) {
                std::cerr << "run_action failed: " << answer.error() << '\n';
                return 1;
            }
            actions.push_back(took);
        }
        auto bare = vorblin::bench::spawn_floor(fixture, per_block);
        floor.insert(floor.end(), bare.begin(), bare.end());
    }
    nlohmann::json result { { "run_action_ns", actions }, { "spawn_floor_ns", floor },
        { "pool_round_trip_ns", hops } };
    std::cout << result.dump() << '\n';
    return 0;
}
