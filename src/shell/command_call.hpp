// One call from a page to the command handler, its answer channel, and the bridge's own error texts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/json.hpp"

namespace vorblin::shell {

// The answer channel of one command call: exactly one of the two is used, once, from any
// thread. A value resolves the page's promise; a message rejects it with that very string.
class Reply {
public:
    virtual ~Reply() = default;
    virtual void resolve(const Json& value) = 0;
    virtual void reject(const std::string& message) = 0;
};

// One call from a page, as the command bridge hands it to the command handler. The bridge
// has already refused every call that does not come from the launcher page.
struct CommandCall {
    std::string name;
    Json args = Json::object();
    std::string window_label;
    std::unique_ptr<Reply> reply;
};

// Returns true when it took the call (and then owns call.reply); false makes the bridge
// answer with its own not-found error.
using CommandHandler = std::function<bool(App& app, CommandCall& call)>;

// The bridge's own error texts, in one place so that callers and tests agree on them.
std::string refusal_error(std::string_view command);  // "Command NAME not allowed by ACL"
std::string not_found_error(std::string_view command);
std::string argument_error(std::string_view command, std::string_view key);
// The body is no JSON object, or one nested deeper than `limit`; the body is too large.
std::string arguments_not_object_error(std::string_view command);
std::string arguments_too_deep_error(std::string_view command, int limit);
std::string arguments_too_large_error(std::string_view command);

}  // namespace vorblin::shell
