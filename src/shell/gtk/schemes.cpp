// The two URI schemes in WebKit: a request becomes shell::asset_response() or, through
// shell::serve_bridge_call(), a command call; the shell's answer becomes a WebKitURISchemeResponse.
#include <libsoup/soup.h>

#include "shell/bridge.hpp"
#include "shell/gtk/font_stacks.hpp"
#include "shell/gtk/internal.hpp"

namespace vorblin::shell::gtk {

namespace {

void respond(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body,
    const Headers& headers)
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

void serve_asset(WebKitURISchemeRequest* request, gpointer data)
{
    auto& shell = *static_cast<GtkShell*>(data);
    auto where = host_and_path(webkit_uri_scheme_request_get_uri(request));
    AssetResponse response;
    if (where) {
        GCharPtr decoded(g_uri_unescape_string(where->second.c_str(), nullptr));
        response = asset_response(shell.config(), where->first, decoded ? decoded.get() : "");
    } else {
        response = asset_response(shell.config(), {}, {});
    }
    if (response.status == 200 && response.content_type.starts_with("text/css"))
        response.body = served_style_sheet(shell.config().assets, std::move(response.body));
    respond(request, response.status, response.content_type, std::move(response.body), response.headers);
}

// Answers on the main loop, from whatever thread the reply comes.
BridgeRespond respond_through(GRef<WebKitURISchemeRequest> request, std::shared_ptr<MainGate> gate)
{
    // Shared, as the answer may be moved to the main loop; it lives until the answer is on its way.
    auto pending = std::make_shared<GRef<WebKitURISchemeRequest>>(std::move(request));
    auto answer = [](GRef<WebKitURISchemeRequest>& pending, BridgeResponse& response) {
        respond(pending.get(), response.status, response.content_type, std::move(response.body),
            response.headers);
        pending.reset();
    };
    return [pending = std::move(pending), gate = std::move(gate), answer](BridgeResponse response) {
        if (gate->on_main_thread() && gate->is_open()) {
            answer(*pending, response);
            return;
        }
        if (!gate->post([pending, answer, response = std::move(response)]() mutable {
                answer(*pending, response);
            })) {
            // The loop has ended and will never answer; dropping a WebKit object from this
            // thread is not safe, so the request is given up instead of being released.
            (void)pending->leak();
        }
    };
}

std::string read_body(WebKitURISchemeRequest* request, std::size_t limit)
{
    std::string body;
    auto stream = GRef<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    if (!stream)
        return body;
    char buffer[16384];
    while (body.size() <= limit) {
        gssize n = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0)
            break;
        body.append(buffer, static_cast<std::size_t>(n));
    }
    return body;
}

void serve_command(WebKitURISchemeRequest* request, gpointer data)
{
    auto& shell = *static_cast<GtkShell*>(data);
    auto where = host_and_path(webkit_uri_scheme_request_get_uri(request));
    auto* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // The view's role comes from the window table, never from the page.
    auto* view = webkit_uri_scheme_request_get_web_view(request);
    auto* entry = view ? shell.find_by_view(view) : nullptr;
    const char* view_uri = view ? webkit_web_view_get_uri(view) : nullptr;

    BridgeArrival arrival;
    if (where) {
        arrival.host = where->first;
        arrival.path = where->second;
    }
    arrival.method = method ? method : "";
    arrival.origin = origin ? origin : "";
    arrival.view_role = role_of(entry);
    arrival.view_uri = view_uri ? view_uri : "";
    arrival.window_label = entry ? std::string_view(entry->blueprint.label) : std::string_view();
    arrival.read_body = [request](std::size_t limit) { return read_body(request, limit); };
    arrival.refused = [&shell] { shell.notice(Notice::RefusedCall); };
    serve_bridge_call(arrival, shell.hooks().commands, shell,
        respond_through(GRef<WebKitURISchemeRequest>::retain(request), shell.gate_handle()));
}

}  // namespace

void register_protocols(GtkShell& shell, WebKitWebContext* context)
{
    const std::string assets(asset_scheme), commands(command_scheme);
    webkit_web_context_register_uri_scheme(context, assets.c_str(), serve_asset, &shell, nullptr);
    webkit_web_context_register_uri_scheme(context, commands.c_str(), serve_command, &shell, nullptr);
    // A local scheme cannot be framed or loaded by web pages: a 127.0.0.1 page cannot embed
    // the launcher page and borrow its origin for the bridge.
    webkit_security_manager_register_uri_scheme_as_local(
        webkit_web_context_get_security_manager(context), assets.c_str());
}

}  // namespace vorblin::shell::gtk
