// The native half of the benchmark observer, shared by the observed shell and the floor program:
// it takes the page's "bench_*" calls, times the arrival of every call, and reports to the driver.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_page.hpp"

namespace vorblin::bench {

class Recorder {
public:
    explicit Recorder(std::string fixture) : fixture_(std::move(fixture)) { }

    // Every call from the page passes here first, whether it is a benchmark call or not.
    // The first call of each of the page's own commands is a phase of the start-up timeline.
    void arrived(std::string_view name)
    {
        events_.push_back({ std::string(name), monotonic_ns() });
        if (!name.starts_with("bench_") && reported_.insert(std::string(name)).second)
            report("call_" + std::string(name), std::to_string(realtime_ns()));
    }

    // How long the program itself took over one desktop_read, from the call's arrival to its
    // answer being handed to the bridge; may be called from any thread.
    void handled(std::int64_t ns)
    {
        std::lock_guard lock(mutex_);
        handling_.push_back(ns);
        // The first one is the start-up's: when its answer left for the page.
        if (handling_.size() == 1)
            report("read_answered", std::to_string(realtime_ns()));
    }

    // Answers one benchmark call. "bench_missing" is not answered here: it is left to the
    // program's ordinary not-found path, whose cost is what the benchmark measures. Returns
    // false for names that this recorder does not answer.
    bool answer(std::string_view name, const nlohmann::json& args, nlohmann::json& value)
    {
        if (name == "bench_ready") {
            report("ready", nlohmann::json { { "native_ns", realtime_ns() }, { "page", args } }.dump());
            value = true;
            return true;
        }
        if (name == "bench_spawn_floor") {
            int count = args.value("count", 0);
            auto runs = spawn_floor(fixture_, count);
            floor_.insert(floor_.end(), runs.begin(), runs.end());
            value = static_cast<std::int64_t>(runs.size());
            return true;
        }
        if (name == "bench_result") {
            report("result", result(args).dump());
            value = true;
            return true;
        }
        return false;
    }

private:
    // Round trips of sequential calls: the time between the arrival of one call of a name and
    // the arrival of the next call of the same name right after it. That spans the answer's way
    // back, the page's handling of it and the next request's way in, and it needs no clock in
    // the page (whose timer resolution is coarse on purpose).
    nlohmann::json result(const nlohmann::json& page) const
    {
        nlohmann::json gaps = nlohmann::json::object();
        for (std::size_t i = 1; i < events_.size(); ++i) {
            if (events_[i].name == events_[i - 1].name && !events_[i].name.starts_with("bench_spawn"))
                gaps[events_[i].name].push_back(events_[i].at - events_[i - 1].at);
        }
        std::lock_guard lock(mutex_);
        return nlohmann::json { { "round_trip_ns", gaps }, { "spawn_floor_ns", floor_ },
            { "read_handling_ns", handling_ }, { "page", page } };
    }

    struct Event {
        std::string name;
        std::int64_t at;
    };
    std::string fixture_;
    std::vector<Event> events_;
    std::set<std::string, std::less<>> reported_;
    std::vector<std::int64_t> floor_;
    mutable std::mutex mutex_;
    std::vector<std::int64_t> handling_;
};

}  // namespace vorblin::bench
