// The real Vorblin shell (the same configuration, hooks, command handler and shell libraries as
// the installed program) with one addition for the benchmarks: the observer of bench_page.hpp,
// injected as a user script, and a thin wrapper around the command handler that answers the
// observer's "bench_*" calls and times every call's arrival. Everything else is what ships.
//
//   vorblin-observed startup
//   vorblin-observed startup [--backend-dir DIR]
//   vorblin-observed bridge --fixture DIR/vorblin-backend [--rounds N] [--per-round M]
//
// In bridge mode, and with --backend-dir, the shell looks for its backend in DIR (the fixture, or
// the stand-in of the daily start) instead of beside itself.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "bench_page.hpp"
#include "config/config.hpp"
#include "main/hooks.hpp"
#include "recorder.hpp"
#include "shell/gtk/testing.hpp"
#include "shell/io.hpp"
#include "shell/shell.hpp"

namespace {

// Notes when a desktop_read is answered: the time from its arrival to the answer being handed to
// the bridge covers the hand-off to the worker pool and run_action, and leaves the way back to
// the main loop and the web engine's part outside.
class TimedReply final : public vorblin::shell::Reply {
public:
    TimedReply(
        std::unique_ptr<vorblin::shell::Reply> inner, std::shared_ptr<vorblin::bench::Recorder> recorder)
        : inner_(std::move(inner)), recorder_(std::move(recorder)), start_(vorblin::bench::monotonic_ns())
    {
    }
    void resolve(const vorblin::shell::Json& value) override
    {
        recorder_->handled(vorblin::bench::monotonic_ns() - start_);
        inner_->resolve(value);
    }
    void reject(const std::string& message) override { inner_->reject(message); }

private:
    std::unique_ptr<vorblin::shell::Reply> inner_;
    std::shared_ptr<vorblin::bench::Recorder> recorder_;
    std::int64_t start_;
};

}  // namespace

int main(int argc, char** argv)
{
    const auto started = vorblin::bench::realtime_ns();
    vorblin::shell::io::ignore_sigpipe();

    bool bridge = false;
    std::string fixture;
    std::string backend_dir;
    int rounds = 10;
    int per_round = 50;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "bridge")
            bridge = true;
        else if (arg == "--fixture" && i + 1 < argc)
            fixture = argv[++i];
        else if (arg == "--backend-dir" && i + 1 < argc)
            backend_dir = argv[++i];
        else if (arg == "--rounds" && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (arg == "--per-round" && i + 1 < argc)
            per_round = std::atoi(argv[++i]);
    }
    if (bridge && fixture.empty()) {
        std::cerr << "bridge needs --fixture\n";
        return 2;
    }
    vorblin::bench::report("main", std::to_string(started));

    vorblin::shell::gtk::testing::Options options;
    options.user_scripts.push_back(vorblin::bench::observer_script(bridge, rounds, per_round));
    if (bridge)
        backend_dir = std::filesystem::path(fixture).parent_path().string();
    if (!backend_dir.empty())
        options.executable_path = std::filesystem::path(backend_dir) / "vorblin-observed";

    auto hooks = vorblin::app::hooks();
    auto recorder = std::make_shared<vorblin::bench::Recorder>(fixture);
    hooks.commands
        = [real = hooks.commands, recorder](vorblin::shell::App& app, vorblin::shell::CommandCall& call) {
              recorder->arrived(call.name);
              vorblin::shell::Json value;
              if (recorder->answer(call.name, call.args, value)) {
                  call.reply->resolve(value);
                  return true;
              }
              if (call.name == "desktop_read")
                  call.reply = std::make_unique<TimedReply>(std::move(call.reply), recorder);
              return real(app, call);
          };

    // The Ready event follows the creation of the main window (its load started, the window
    // presented) and the setup hook: the end of the shell's own start-up work.
    hooks.on_event = [real = hooks.on_event](vorblin::shell::App& app, vorblin::shell::AppEvent event) {
        if (event == vorblin::shell::AppEvent::Ready)
            vorblin::bench::report("presented", std::to_string(vorblin::bench::realtime_ns()));
        real(app, event);
    };

    return vorblin::shell::run(
        vorblin::shell::gtk::testing::build(vorblin::config::shell_config(), std::move(hooks), options));
}
