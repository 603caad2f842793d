// How soon stop returns once the server has ended, and what one backend action costs. A
// server that ends on SIGTERM should be collected within a few milliseconds, not on the next
// tick of a 50 ms polling loop. Not a test: run it by hand, e.g.
//   backend_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <chrono>

#include "backend/action.hpp"
#include "backend/desktop.hpp"
#include "support.hpp"

namespace vorblin::backend::testing {
namespace {

void StopServerThatEndsOnTerm(benchmark::State& state)
{
    Sandbox box;
    for (auto _ : state) {
        state.PauseTiming();
        Backend backend;
        auto child = spawn({ BACKEND_FIXTURE,
            { "serve", "--data-dir", box.data.string(), "--port", "1", "--parent-pid", "1" } });
        if (!child || !box.server_started(child->pid())) {
            state.SkipWithError("the server did not start");
            break;
        }
        backend.child = std::move(*child);
        state.ResumeTiming();
        stop(backend);
    }
}
BENCHMARK(StopServerThatEndsOnTerm)->Unit(benchmark::kMillisecond)->UseRealTime();

void RunReadAction(benchmark::State& state)
{
    Sandbox box;
    box.install_fixture();
    write_file(box.data / "read.json", R"({"kind":"sqlite"})");
    for (auto _ : state) {
        auto answer = run_action(box.app, "read", std::nullopt);
        if (!answer) {
            state.SkipWithError(answer.error().c_str());
            break;
        }
    }
}
BENCHMARK(RunReadAction)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorblin::backend::testing

BENCHMARK_MAIN();
