#include "shell/bridge.hpp"

#include "url/text.hpp"

namespace vorblin::shell {

bool bridge_allows(const BridgeRequest& request)
{
    return request.host == "localhost" && request.method == "POST" && request.origin == asset_origin
        && request.view_role == ViewRole::Launcher && request.view_uri.starts_with(asset_prefix);
}

std::string command_name(std::string_view path)
{
    // One slash goes, and before decoding, so "/%2Fx" still names "/x".
    if (path.starts_with('/'))
        path.remove_prefix(1);
    return url::percent_decode(path);
}

std::expected<Json, BridgeAnswer> parse_command_args(
    std::string_view command, std::string_view body, bool too_large)
{
    if (too_large)
        return std::unexpected(BridgeAnswer { 413, Json(arguments_too_large_error(command)) });
    if (body.empty())
        return Json::object();
    // The parser skips a byte-order mark at the start and takes a NUL byte for the end of its
    // input, whatever follows it: one JSON text with white space around it at most is what a
    // backend's answer must be too.
    if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos)
        return std::unexpected(BridgeAnswer { 400, Json(arguments_not_object_error(command)) });
    bool too_deep = false;
    // The parser itself keeps its nesting on the heap; what is too deep is dropped as it comes,
    // so nothing deep is ever built.
    Json::parser_callback_t bound = [&too_deep](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)
            && depth >= max_argument_depth) {
            too_deep = true;
            return false;
        }
        return true;
    };
    Json args = Json::parse(body, bound, false);
    if (too_deep)
        return std::unexpected(
            BridgeAnswer { 400, Json(arguments_too_deep_error(command, max_argument_depth)) });
    if (args.is_discarded() || !args.is_object())
        return std::unexpected(BridgeAnswer { 400, Json(arguments_not_object_error(command)) });
    return args;
}

Headers bridge_answer_headers(std::string_view origin)
{
    Headers headers { { "Cache-Control", "no-store" } };
    if (!origin.empty())
        headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    return headers;
}

std::string bridge_answer_body(const Json& body)
{
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

OnceReply::OnceReply(std::string command, Deliver deliver)
    : command_(std::move(command)), deliver_(std::move(deliver))
{
}

OnceReply::~OnceReply()
{
    finish({ 500, Json("Der Befehl " + command_ + " wurde nicht beantwortet") });
}

void OnceReply::resolve(const Json& value)
{
    finish({ 200, value });
}

void OnceReply::reject(const std::string& message)
{
    finish({ 500, Json(message) });
}

void OnceReply::finish(BridgeAnswer answer)
{
    // The exchange is atomic, so of two racing threads one sees false and delivers. After an
    // answer, the destructor's own call ends here.
    if (answered_.exchange(true))
        return;
    deliver_(std::move(answer));
}

void serve_bridge_call(
    const BridgeArrival& arrival, const CommandHandler& handler, App& app, BridgeRespond respond)
{
    auto deliver
        = [respond = std::move(respond), origin = std::string(arrival.origin)](const BridgeAnswer& answer) {
              respond({ answer.status, "application/json", bridge_answer_headers(origin),
                  bridge_answer_body(answer.body) });
          };
    const std::string name = arrival.host ? command_name(arrival.path) : std::string();
    const BridgeRequest asked { arrival.host.value_or(std::string_view()), arrival.method, arrival.origin,
        arrival.view_role, arrival.view_uri };
    // Without a host the request was no URI at all: refused like any other stranger.
    if (!arrival.host || !bridge_allows(asked)) {
        if (arrival.refused)
            arrival.refused();
        deliver({ 403, Json(refusal_error(name)) });
        return;
    }
    const std::string body = arrival.read_body ? arrival.read_body(max_command_body) : std::string();
    auto args = parse_command_args(name, body, body.size() > max_command_body);
    if (!args) {
        deliver(args.error());
        return;
    }
    CommandCall call { name, std::move(*args), std::string(arrival.window_label),
        std::make_unique<OnceReply>(name, std::move(deliver)) };
    dispatch_command(handler, app, call);
}

void dispatch_command(const CommandHandler& handler, App& app, CommandCall& call)
{
    bool taken = false;
    try {
        taken = handler && handler(app, call);
    } catch (...) {
        // Whatever escaped the handler, the page gets an answer and the shell goes on.
        if (call.reply)
            call.reply->reject("Der Befehl " + call.name + " ist fehlgeschlagen");
        return;
    }
    // An empty handler counts as declining. The reply is null once a handler has moved it out, and
    // its new owner then answers.
    if (!taken && call.reply)
        call.reply->reject(not_found_error(call.name));
}

}  // namespace vorblin::shell
