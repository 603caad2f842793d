// A display-free stand-in for the shell's application handle, for tests of the layers that
// talk to the shell only through its interface. Windows are recorded, not shown.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "shell/worker_pool.hpp"

namespace vorblin::testing {

class FakeWindows : public shell::Windows {
public:
    bool exists(std::string_view label) override { return record("exists", label); }
    bool show(std::string_view label) override { return record("show", label); }
    bool focus(std::string_view label) override { return record("focus", label); }
    bool close(std::string_view label) override
    {
        std::lock_guard lock(mutex_);
        log_.push_back("close " + std::string(label));
        return urls_.erase(std::string(label)) > 0;
    }
    bool navigate(std::string_view label, std::string_view url) override
    {
        std::lock_guard lock(mutex_);
        log_.push_back("navigate " + std::string(label) + " " + std::string(url));
        auto it = urls_.find(std::string(label));
        if (it == urls_.end())
            return false;
        it->second = url;
        return true;
    }
    bool create(const shell::WindowSpec& blueprint) override
    {
        std::lock_guard lock(mutex_);
        log_.push_back("create " + blueprint.label + " " + blueprint.url);
        return urls_.try_emplace(blueprint.label, blueprint.url).second;
    }

    void add(const std::string& label, const std::string& url = "about:blank")
    {
        std::lock_guard lock(mutex_);
        urls_[label] = url;
    }
    // The log without the look-ups, which say nothing about what a user would see.
    std::vector<std::string> actions() const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& line : log_)
            if (!line.starts_with("exists "))
                out.push_back(line);
        return out;
    }

private:
    bool record(const char* what, std::string_view label)
    {
        std::lock_guard lock(mutex_);
        log_.push_back(std::string(what) + " " + std::string(label));
        return urls_.contains(std::string(label));
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::string> urls_;
    std::vector<std::string> log_;
};

class FakeApp : public shell::App {
public:
    explicit FakeApp(std::filesystem::path executable = "/nonexistent/vorblin")
        : executable_(std::move(executable))
    {
    }

    shell::StateRegistry& state() override { return registry_; }
    shell::Windows& windows() override { return windows_; }
    std::expected<std::filesystem::path, std::string> executable_path() override { return executable_; }
    void spawn_blocking(std::function<void()> job) override { pool_.submit(std::move(job)); }
    void quit() override { }

    FakeWindows& fake_windows() { return windows_; }

private:
    shell::StateRegistry registry_;
    FakeWindows windows_;
    std::filesystem::path executable_;
    shell::WorkerPool pool_;
};

// A reply that can be awaited from the test thread.
class WaitableReply : public shell::Reply {
public:
    struct Outcome {
        bool resolved = false;
        shell::Json value;
        std::string message;
    };

    explicit WaitableReply(std::shared_ptr<std::optional<Outcome>> slot, std::shared_ptr<std::mutex> mutex,
        std::shared_ptr<std::condition_variable> done)
        : slot_(std::move(slot)), mutex_(std::move(mutex)), done_(std::move(done))
    {
    }
    void resolve(const shell::Json& value) override { set(Outcome { true, value, {} }); }
    void reject(const std::string& message) override { set(Outcome { false, nullptr, message }); }

private:
    void set(Outcome outcome)
    {
        std::lock_guard lock(*mutex_);
        *slot_ = std::move(outcome);
        done_->notify_all();
    }
    std::shared_ptr<std::optional<Outcome>> slot_;
    std::shared_ptr<std::mutex> mutex_;
    std::shared_ptr<std::condition_variable> done_;
};

// One pending call's answer: hand `reply()` to the handler, then `wait()`.
class PendingAnswer {
public:
    std::unique_ptr<shell::Reply> reply() { return std::make_unique<WaitableReply>(slot_, mutex_, done_); }
    std::optional<WaitableReply::Outcome> wait(std::chrono::milliseconds deadline = std::chrono::seconds(30))
    {
        std::unique_lock lock(*mutex_);
        done_->wait_for(lock, deadline, [&] { return slot_->has_value(); });
        return *slot_;
    }
    bool answered() const
    {
        std::lock_guard lock(*mutex_);
        return slot_->has_value();
    }

private:
    std::shared_ptr<std::optional<WaitableReply::Outcome>> slot_
        = std::make_shared<std::optional<WaitableReply::Outcome>>();
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::condition_variable> done_ = std::make_shared<std::condition_variable>();
};

}  // namespace vorblin::testing
