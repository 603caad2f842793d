// The shell's two URI schemes: "vorblin" serves the embedded assets, "ipc" carries the
// command bridge from page scripts to the command handler.
#include <libsoup/soup.h>

#include <cstdio>

#include "shell/gtk/internal.hpp"
#include "url/text.hpp"

namespace vorblin::shell::gtk {

namespace {

constexpr std::string_view asset_origin = "vorblin://localhost";
constexpr std::string_view asset_prefix = "vorblin://localhost/";
// Bodies larger than this are no command call the launcher page makes.
constexpr std::size_t max_body = std::size_t(16) * 1024 * 1024;
// As deep as a backend's answer may be: whoever copies or writes the value later walks it
// recursively, so nothing deeper may come in.
constexpr int max_argument_depth = 512;

// The asset table names each file's type; text is always UTF-8 here.
std::string content_type_for(std::string_view mime)
{
    if (mime.empty())
        return "application/octet-stream";
    std::string type(mime);
    if (type.starts_with("text/") && type.find(';') == std::string::npos)
        type += "; charset=utf-8";
    return type;
}

void respond(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body,
    const std::vector<std::pair<std::string, std::string>>& headers)
{
    GBytesPtr bytes(g_bytes_new(body.data(), body.size()));
    auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = GRef<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
    SoupHeadersPtr soup_headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
    for (const auto& [name, value] : headers)
        soup_message_headers_append(soup_headers.get(), name.c_str(), value.c_str());
    // The response takes this reference.
    webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers.release());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Splits "scheme://host/path" into host and path; nullopt for anything else.
std::optional<std::pair<std::string, std::string>> host_and_path(const char* uri)
{
    ErrorOut error;
    auto parsed = GUriPtr(g_uri_parse(uri, G_URI_FLAGS_ENCODED, error.out()));
    if (!parsed)
        return std::nullopt;
    const char* host = g_uri_get_host(parsed.get());
    const char* path = g_uri_get_path(parsed.get());
    return std::pair<std::string, std::string> { host ? host : "", path ? path : "" };
}

// ---------------------------------------------------------------------------------------
// Embedded assets

void serve_asset(WebKitURISchemeRequest* request, gpointer data)
{
    auto& shell = *static_cast<GtkShell*>(data);
    auto where = host_and_path(webkit_uri_scheme_request_get_uri(request));
    const Asset* asset = nullptr;
    std::optional<std::string> body;
    if (where && where->first == "localhost") {
        GCharPtr decoded(g_uri_unescape_string(where->second.c_str(), nullptr));
        asset = find_asset(shell.config().assets, decoded ? decoded.get() : "");
        if (asset)
            body = decompress(*asset);
    }
    if (!body) {
        respond(request, 404, "text/plain; charset=utf-8", "Nicht gefunden", {});
        return;
    }
    const std::string_view key = asset->key;
    auto type = content_type_for(asset->mime);
    std::vector<std::pair<std::string, std::string>> headers;
    if (type.starts_with("text/html"))
        headers.emplace_back("Content-Security-Policy", content_security_policy(shell.config().policy, key));
    respond(request, 200, type, std::move(*body), headers);
}

// ---------------------------------------------------------------------------------------
// The command bridge

// What a reply needs to answer one request; it lives until the answer is on its way.
struct PendingRequest {
    GRef<WebKitURISchemeRequest> request;
    std::string origin;
    std::string command;
    std::atomic<bool> answered { false };
};

void answer(PendingRequest& pending, int status, const Json& body)
{
    std::vector<std::pair<std::string, std::string>> headers { { "Cache-Control", "no-store" } };
    // The refused caller must be able to read why it was refused, so every answer is
    // readable by the origin that asked, and by nobody else.
    if (!pending.origin.empty())
        headers.emplace_back("Access-Control-Allow-Origin", pending.origin);
    // Names and values may hold bytes that are no UTF-8 (a page asks for "%FF"): they are
    // written as replacement characters instead of ending the process with an exception.
    respond(pending.request.get(), status, "application/json",
        body.dump(-1, ' ', false, Json::error_handler_t::replace), headers);
    pending.request.reset();
}

class BridgeReply final : public Reply {
public:
    BridgeReply(std::shared_ptr<PendingRequest> pending, std::shared_ptr<MainGate> gate)
        : pending_(std::move(pending)), gate_(std::move(gate))
    {
    }
    ~BridgeReply() override
    {
        // No promise may hang because a handler dropped its reply.
        finish(500, Json("Der Befehl " + pending_->command + " wurde nicht beantwortet"));
    }
    void resolve(const Json& value) override { finish(200, value); }
    void reject(const std::string& message) override { finish(500, Json(message)); }

private:
    void finish(int status, Json body)
    {
        if (pending_->answered.exchange(true))
            return;
        auto pending = pending_;
        if (gate_->on_main_thread() && gate_->is_open()) {
            answer(*pending, status, body);
            return;
        }
        if (!gate_->post([pending, status, body = std::move(body)] { answer(*pending, status, body); })) {
            // The loop has ended and will never answer; dropping a WebKit object from this
            // thread is not safe, so the request is given up instead of being released.
            (void)pending->request.leak();
        }
    }

    std::shared_ptr<PendingRequest> pending_;
    std::shared_ptr<MainGate> gate_;
};

// The arguments object of a call, or the bridge's message why there is none.
std::expected<Json, std::string> parse_arguments(std::string_view command, const std::string& body)
{
    if (body.empty())
        return Json::object();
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
        return std::unexpected(arguments_too_deep_error(command, max_argument_depth));
    if (args.is_discarded() || !args.is_object())
        return std::unexpected(arguments_not_object_error(command));
    return args;
}

std::string read_body(WebKitURISchemeRequest* request, bool& too_large)
{
    std::string body;
    too_large = false;
    auto stream = GRef<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    if (!stream)
        return body;
    char buffer[16384];
    for (;;) {
        gssize n = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0)
            break;
        body.append(buffer, static_cast<std::size_t>(n));
        if (body.size() > max_body) {
            too_large = true;
            break;
        }
    }
    return body;
}

void serve_command(WebKitURISchemeRequest* request, gpointer data)
{
    auto& shell = *static_cast<GtkShell*>(data);
    auto pending = std::make_shared<PendingRequest>();
    pending->request = GRef<WebKitURISchemeRequest>::retain(request);

    auto where = host_and_path(webkit_uri_scheme_request_get_uri(request));
    std::string name;
    if (where) {
        std::string_view path = where->second;
        if (path.starts_with('/'))
            path.remove_prefix(1);
        // Byte for byte: unlike g_uri_unescape_string this keeps "%00" and every other byte, so
        // that each answer can name what was asked for.
        name = url::percent_decode(path);
    }
    pending->command = name;

    auto* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    pending->origin = origin ? origin : "";
    const char* method = webkit_uri_scheme_request_get_http_method(request);

    // Local means: the launcher page itself, top frame or not, in the launcher window's view
    // while that view shows an embedded page. Frames of other origins, other windows, pages
    // that frame the launcher (refused by WebKit already, as the scheme is local) and
    // requests that hide their origin all end here.
    auto* view = webkit_uri_scheme_request_get_web_view(request);
    auto* entry = view ? shell.find_by_view(view) : nullptr;
    const char* view_uri = view ? webkit_web_view_get_uri(view) : nullptr;
    bool local = where && where->first == "localhost" && method && g_str_equal(method, "POST")
        && pending->origin == asset_origin && entry && entry->blueprint.launcher && view_uri
        && std::string_view(view_uri).starts_with(asset_prefix);
    if (!local) {
        ++shell.counters().refused_calls;
        answer(*pending, 403, Json(refusal_error(name)));
        return;
    }

    bool too_large = false;
    auto body = read_body(request, too_large);
    if (too_large) {
        answer(*pending, 413, Json(arguments_too_large_error(name)));
        return;
    }
    auto args = parse_arguments(name, body);
    if (!args) {
        answer(*pending, 400, Json(args.error()));
        return;
    }

    CommandCall call { name, std::move(*args), entry->blueprint.label,
        std::make_unique<BridgeReply>(pending, shell.gate_handle()) };
    bool taken = false;
    try {
        taken = shell.hooks().commands && shell.hooks().commands(shell, call);
    } catch (...) {
        // Whatever escaped the handler, the page gets an answer and the shell goes on.
        if (call.reply)
            call.reply->reject("Der Befehl " + name + " ist fehlgeschlagen");
        return;
    }
    if (!taken && call.reply)
        call.reply->reject(not_found_error(name));
}

}  // namespace

void register_protocols(GtkShell& shell, WebKitWebContext* context)
{
    webkit_web_context_register_uri_scheme(context, "vorblin", serve_asset, &shell, nullptr);
    webkit_web_context_register_uri_scheme(context, "ipc", serve_command, &shell, nullptr);
    // A local scheme cannot be framed or loaded by web pages: a 127.0.0.1 page cannot embed
    // the launcher page and borrow its origin for the bridge.
    webkit_security_manager_register_uri_scheme_as_local(
        webkit_web_context_get_security_manager(context), "vorblin");
}

std::string_view bridge_script()
{
    // Rejections carry the message string itself, as the page shows it unchanged.
    return R"js((function () {
  'use strict';
  if (window.vorblin && typeof window.vorblin.invoke === 'function')
    return;
  const transportError = 'Der Befehl konnte nicht gesendet werden';
  function invoke(command, args) {
    let body;
    try {
      body = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject('Die Argumente des Befehls ' + command + ' sind kein JSON');
    }
    return fetch('ipc://localhost/' + encodeURIComponent(String(command)), {
      method: 'POST',
      body: body,
      cache: 'no-store',
    }).then(function (response) {
      return response.text().then(function (text) {
        let value;
        try {
          value = JSON.parse(text);
        } catch (e) {
          throw 'Ungültige Antwort auf den Befehl ' + command;
        }
        if (!response.ok)
          throw value;
        return value;
      });
    }, function () {
      throw transportError;
    });
  }
  Object.defineProperty(window, 'vorblin', {
    value: Object.freeze({ invoke: invoke }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)js";
}

}  // namespace vorblin::shell::gtk
