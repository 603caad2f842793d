// The command bridge, without its transport: which calls reach the command handler, how a call's
// name and arguments are read, how every answer is built, and the page script that makes the
// calls. A toolkit layer carries requests and answers between its web view and these.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/assets.hpp"
#include "shell/page_guard.hpp"
#include "shell/shell.hpp"

namespace vorblin::shell {

// The embedded pages' scheme and the bridge's; "vorblin://localhost" is the launcher's origin.
inline constexpr std::string_view asset_scheme = "vorblin";
inline constexpr std::string_view command_scheme = "ipc";
inline constexpr std::string_view asset_origin = "vorblin://localhost";
inline constexpr std::string_view asset_prefix = launcher_pages;
// Bodies larger than this are no command call the launcher page makes.
inline constexpr std::size_t max_command_body = std::size_t(16) * 1024 * 1024;
// As deep as a backend's answer may be: whoever copies or writes the value later walks it
// recursively, so nothing deeper may come in.
inline constexpr int max_argument_depth = 512;

// What the platform knows of a call before its body is read. All of it comes from the engine
// and the window table, none from what the page says about itself.
struct BridgeRequest {
    std::string_view host;
    std::string_view method;
    std::string_view origin;               // the Origin header, empty when there is none
    ViewRole view_role = ViewRole::Other;  // of the calling view, from the window table
    std::string_view view_uri;             // what that view shows now, empty when unknown
};

// Local means: the launcher page itself, top frame or not, in the launcher window's view while
// that view shows an embedded page, posting to the bridge's own host. Frames of other origins,
// other windows, pages that frame the launcher and requests that hide their origin are refused.
bool bridge_allows(const BridgeRequest& request);

// The command a bridge path names: the path without its leading '/', percent-decoded byte for
// byte (so that "%00" and every other byte stay, and each answer can name what was asked for).
std::string command_name(std::string_view path);

struct BridgeAnswer {
    int status = 200;
    Json body;
};

// The arguments object of a call: `{}` for an empty body; otherwise a JSON object no deeper
// than max_argument_depth. `too_large`: the body was cut off past max_command_body.
std::expected<Json, BridgeAnswer> parse_command_args(
    std::string_view command, std::string_view body, bool too_large);

// The headers of every answer: never cached, and readable by the origin that asked (so that a
// refused caller can read why) and by nobody else.
Headers bridge_answer_headers(std::string_view origin);
// The body as sent. Names and values may hold bytes that are no UTF-8 (a page asks for "%FF"):
// they are written as replacement characters instead of ending the process with an exception.
std::string bridge_answer_body(const Json& body);

// The reply of one bridge call: answered exactly once, from any thread; a reply dropped
// unanswered still answers, so that no promise of the page hangs. `deliver` carries the answer
// to the web view and is called at most once.
class OnceReply final : public Reply {
public:
    using Deliver = std::function<void(BridgeAnswer)>;
    OnceReply(std::string command, Deliver deliver);
    ~OnceReply() override;
    OnceReply(const OnceReply&) = delete;
    OnceReply& operator=(const OnceReply&) = delete;

    void resolve(const Json& value) override;
    void reject(const std::string& message) override;

private:
    void finish(BridgeAnswer answer);

    std::string command_;
    Deliver deliver_;
    std::atomic<bool> answered_ { false };
};

// Hands the call to the handler. Whatever the handler does (throws, declines, keeps the reply),
// the call is answered: a thrown exception becomes the command's failure message, a declined
// call the not-found error.
void dispatch_command(const CommandHandler& handler, App& app, CommandCall& call);

// One bridge call as a toolkit layer hands it over: what the engine and the window table say
// about it (never what the page says about itself), the path as the URI spells it, and a way to
// read the body.
struct BridgeArrival {
    std::optional<std::string_view> host;  // nullopt when the request named no URI with a host
    std::string_view path;
    std::string_view method;
    std::string_view origin;  // the Origin header, empty when there is none
    ViewRole view_role = ViewRole::Other;
    std::string_view view_uri;
    std::string_view window_label;  // of the calling view's window, empty when none
    // The body, read until its end or until it holds more than `limit` bytes.
    std::function<std::string(std::size_t limit)> read_body;
    // Told before the refusal is answered (the toolkit layer notes refused calls).
    std::function<void()> refused;
};

// An answer as it goes back to the view.
struct BridgeResponse {
    int status = 200;
    std::string content_type;
    Headers headers;
    std::string body;
};
// Called exactly once per call, from whatever thread the reply comes.
using BridgeRespond = std::function<void(BridgeResponse)>;

// The whole sequence of one call, the same for every toolkit layer: a caller that is not allowed is
// refused before its body is read; the body is read bounded and parsed into the arguments, and a
// body that is none is answered at once; everything else goes to the handler (dispatch_command),
// whose answer comes back through `respond`.
void serve_bridge_call(
    const BridgeArrival& arrival, const CommandHandler& handler, App& app, BridgeRespond respond);

// The bridge's page script, installed at document start in every frame of every view. It
// defines window.vorblin.invoke(name, args), whose transport is a POST of the arguments to the
// bridge scheme; rejections carry the message string itself, as the page shows it unchanged.
std::string_view bridge_script();

}  // namespace vorblin::shell
