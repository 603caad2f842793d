// Parses every input of the conformance data without a base, the way the shell parses a stored address.
// Times are wall-clock, like those of bench/url/url_bench.mjs, so that the two can be compared.
#include "url/url.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::vector<std::string>& inputs()
{
    static const std::vector<std::string> all = [] {
        std::ifstream in(VORBLIN_URL_TEST_DATA "/urltestdata.json", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::vector<std::string> out;
        for (const auto& entry : nlohmann::json::parse(text.str())) {
            if (entry.is_object())
                out.push_back(entry["input"].get<std::string>());
        }
        return out;
    }();
    return all;
}

void report(benchmark::State& state, std::size_t per_iteration)
{
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
    state.counters["ns_per_url"] = benchmark::Counter(static_cast<double>(state.iterations() * per_iteration),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

const std::vector<std::string>& valid_inputs()
{
    static const std::vector<std::string> valid = [] {
        std::vector<std::string> out;
        for (const auto& input : inputs()) {
            if (vorblin::url::parse(input))
                out.push_back(input);
        }
        return out;
    }();
    return valid;
}

void BM_ParseWithoutBase(benchmark::State& state)
{
    const auto& all = inputs();
    for (auto _ : state) {
        for (const auto& input : all) {
            auto url = vorblin::url::parse(input);
            benchmark::DoNotOptimize(url);
        }
    }
    report(state, all.size());
}
BENCHMARK(BM_ParseWithoutBase)->UseRealTime();

// Parsing and then serializing, which is what loading the parsed form costs.
void BM_ParseAndHref(benchmark::State& state)
{
    const auto& all = inputs();
    for (auto _ : state) {
        for (const auto& input : all) {
            if (auto url = vorblin::url::parse(input)) {
                std::string href = url->href();
                benchmark::DoNotOptimize(href);
            }
        }
    }
    report(state, all.size());
}
BENCHMARK(BM_ParseAndHref)->UseRealTime();

// Only the inputs that parse, to compare with a runtime where a failure costs an exception.
void BM_ParseAndHrefValidOnly(benchmark::State& state)
{
    const auto& valid = valid_inputs();
    for (auto _ : state) {
        for (const auto& input : valid) {
            auto url = vorblin::url::parse(input);
            std::string href = url->href();
            benchmark::DoNotOptimize(href);
        }
    }
    report(state, valid.size());
}
BENCHMARK(BM_ParseAndHrefValidOnly)->UseRealTime();

// A host of many short non-ASCII labels, whose ASCII form is well over twice as long as the input: the
// case where a conversion buffer sized for the input alone makes ICU convert the host twice.
void BM_ParseManyLabelUnicodeHost(benchmark::State& state)
{
    std::string input = "https://";
    for (int i = 0; i < 40; ++i)
        input += "\xc3\xa9\xc3\xa0.";
    input += "example/";
    for (auto _ : state) {
        auto url = vorblin::url::parse(input);
        benchmark::DoNotOptimize(url);
    }
    report(state, 1);
}
BENCHMARK(BM_ParseManyLabelUnicodeHost)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
