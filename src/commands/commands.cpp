#include "commands/commands.hpp"

#include <array>
#include <memory>

#include "backend/read_ahead.hpp"
#include "backend/start.hpp"
#include "shell/launcher.hpp"

namespace vorblin::commands {

namespace {

using shell::Json;
using shell::JsonResult;

enum class Job { Read, Test, Save, Start };

struct Command {
    std::string_view name;
    Job job;
    bool takes_settings;
    // Answered when the job ends without a result, so that the page never waits forever.
    std::string_view failure;
};

constexpr std::array commands {
    Command { "desktop_read", Job::Read, false, "Einstellungen nicht verfügbar" },
    Command { "desktop_test", Job::Test, true, "Prüfung fehlgeschlagen" },
    Command { "desktop_save", Job::Save, true, "Speichern fehlgeschlagen" },
    Command { "desktop_start", Job::Start, false, "Start fehlgeschlagen" },
};

const Command* find(std::string_view name)
{
    // Byte-exact: no case folding, no trimming, no prefixes.
    for (const auto& command : commands)
        if (command.name == name)
            return &command;
    return nullptr;
}

JsonResult run_job(const Operations& ops, shell::App& app, Job job, std::optional<Json> settings)
{
    switch (job) {
    case Job::Read:
        return ops.run_action(app, "read", std::nullopt);
    case Job::Test:
        return ops.run_action(app, "test", std::move(settings));
    case Job::Save: {
        auto saved = ops.run_action(app, "save", std::move(settings));
        if (!saved)
            return saved;
        // The save's own answer is of no use to the page: it wants to know where the server is.
        return ops.start(app);
    }
    case Job::Start:
        return ops.start(app);
    }
    return std::unexpected(std::string("Unbekannter Befehl"));
}

}  // namespace

Operations real_operations()
{
    return Operations {
        .run_action =
            [](shell::App& app, std::string_view action, std::optional<Json> payload) {
                return backend::run_command_action(app, action, std::move(payload));
            },
        .start = [](shell::App& app) { return backend::start(app); },
    };
}

shell::CommandHandler make_handler(Operations operations)
{
    auto ops = std::make_shared<const Operations>(std::move(operations));
    return [ops](shell::App& app, shell::CommandCall& call) {
        const Command* command = find(call.name);
        if (!command)
            return false;

        // Parameters come before the window check, so a call without settings gets the argument
        // error from whatever window it comes.
        std::optional<Json> settings;
        if (command->takes_settings) {
            auto it = call.args.is_object() ? call.args.find("settings") : call.args.end();
            if (!call.args.is_object() || it == call.args.end()) {
                call.reply->reject(shell::argument_error(command->name, "settings"));
                return true;
            }
            // The call is ours from here on: its arguments need not be copied on the event loop.
            settings = std::move(*it);
        }
        if (call.window_label != shell::launcher_window) {
            call.reply->reject("Nur im Einstellungsfenster verfügbar");
            return true;
        }

        std::shared_ptr<shell::Reply> reply = std::move(call.reply);
        try {
            app.spawn_blocking([ops, &app, command, reply, settings = std::move(settings)]() mutable {
                JsonResult result;
                try {
                    result = run_job(*ops, app, command->job, std::move(settings));
                } catch (...) {
                    // An escaping failure is this job's alone: the page gets the command's own
                    // message and every other call goes on.
                    result = std::unexpected(std::string(command->failure));
                }
                if (result)
                    reply->resolve(*result);
                else
                    reply->reject(result.error());
            });
        } catch (...) {
            // The job could not even be handed on: the page still gets the command's own
            // message. A reply answers once, so a job that did start keeps its own answer.
            reply->reject(std::string(command->failure));
        }
        return true;
    };
}

}  // namespace vorblin::commands
