// The app scheme on the GTK side: the embedded page's files with their
// content types and policy, the guards that keep the page on them (no
// navigation elsewhere, no new windows, no permissions), and the command
// bridge's transport: page calls in as requests to the scheme, answers and
// events back to the page. Every call here runs on the main thread.
#include "shell/app_gtk.h"

#include "shell/bridge.h"
#include "shell/content_types.h"
#include "shell/csp.h"

#include <cstdio>
#include <string>

namespace shell {

namespace {

// Returns an empty string both for a missing header and for an empty one; `has_header` tells the
// two apart.
std::string header(SoupMessageHeaders* h, char const* name)
{
    if (!h)
        return {};
    char const* v = soup_message_headers_get_one(h, name);
    return v ? v : "";
}

bool has_header(SoupMessageHeaders* h, char const* name)
{
    return h && soup_message_headers_get_one(h, name) != nullptr;
}

// Sends the whole answer and completes the request, so it must be called once per request.
void finish(WebKitURISchemeRequest* request, int status, char const* type, std::string body,
            std::vector<std::pair<std::string, std::string>> const& extra = {})
{
    // The body moves to the heap and `GBytes` points into it without another copy; the free
    // function deletes it when the last reference goes. The explicit size lets binary bodies
    // contain zero bytes.
    auto* owner = new std::string(std::move(body));
    gsize size = owner->size();
    GBytes* bytes = g_bytes_new_with_free_func(owner->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, owner);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The content type must sit in the headers: once headers are set,
    // set_content_type is ignored and nosniff refuses untyped scripts.
    soup_message_headers_replace(headers, "Content-Type", type);
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    // Applied after the fixed headers and by replacement, so an extra header with the same name
    // wins.
    for (auto const& [k, v] : extra)
        soup_message_headers_replace(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Reads the request body in chunks and stops before it would grow past `limit`. With a limit of
// 100 and 90 bytes read, a chunk of 16 sets `too_large` and is dropped, so the caller must check
// that flag before using the partial result. A request without a body gives an empty vector.
std::vector<unsigned char> read_body(WebKitURISchemeRequest* request, size_t limit, bool& too_large)
{
    std::vector<unsigned char> out;
    too_large = false;
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (!body)
        return out;
    unsigned char buf[16384];
    for (;;) {
        gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0)
            break;
        if (out.size() + static_cast<size_t>(n) > limit) {
            too_large = true;
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    // WebKit hands over a reference to the body stream, which is released here.
    g_object_unref(body);
    return out;
}

// An address of the page's own files: the app origin, then a path.
bool is_page_address(std::string_view uri)
{
    return uri.size() > app_origin.size() && uri.substr(0, app_origin.size()) == app_origin
        && uri[app_origin.size()] == '/';
}

// Returning TRUE tells WebKit that the decision has been made here; other kinds, such as
// responses, return FALSE and get its default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        char const* uri = webkit_uri_request_get_uri(req);
        std::string_view u = uri ? uri : "";
        if (is_page_address(u) || u == "about:blank" || u == "about:srcdoc") {
            webkit_policy_decision_use(decision);
        } else {
            // A `string_view` carries its own length, so it is printed with a precision, capped at
            // 200 characters to keep a long address from flooding the log.
            std::fprintf(stderr, "kelo: navigation to %.*s refused\n", static_cast<int>(std::min<size_t>(u.size(), 200)), u.data());
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    return FALSE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer)
{
    webkit_permission_request_deny(request);
    return TRUE;
}

// Returning null means no view is made for a `window.open`, in addition to the new-window refusal
// in `on_decide_policy`.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

} // namespace

// Has to run before the view loads an app address. The callback receives a bare `this`, so the app
// must outlive the web context's use of the scheme.
void GtkApp::register_scheme()
{
    std::string const scheme(app_scheme);
    webkit_web_context_register_uri_scheme(
        m_web_context, scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->on_scheme_request(request); },
        this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(m_web_context);
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
}

// Needs `m_view` to exist, and must run before the first load for that navigation to be checked.
void GtkApp::connect_page_guards()
{
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(m_view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(m_view, "create", G_CALLBACK(on_create), nullptr);
}

void GtkApp::on_scheme_request(WebKitURISchemeRequest* request)
{
    char const* path = webkit_uri_scheme_request_get_path(request);
    std::string_view p = path ? path : "";
    // A path shorter than the prefix simply compares unequal, so it goes to the assets.
    if (p.substr(0, bridge_path_prefix.size()) == bridge_path_prefix)
        serve_bridge(request);
    else
        serve_asset(request);
}

void GtkApp::serve_asset(WebKitURISchemeRequest* request)
{
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
    // The bare root stands for the window's start page: with `url` "index.html" the lookup becomes
    // "/index.html".
    if (path.empty() || path == "/")
        path = "/" + m_context.window.url;
    auto bytes = m_context.assets.get(path);
    if (!bytes) {
        finish(request, 404, "text/plain; charset=utf-8", "not found: " + path);
        return;
    }
    std::vector<std::pair<std::string, std::string>> extra;
    // Only HTML pages carry the policy; it is built per page from the digests the assets hold for
    // that path.
    if (path.size() >= 5 && path.substr(path.size() - 5) == ".html")
        extra.emplace_back("Content-Security-Policy", policy_for_page(m_context.csp, m_context.assets.digests(path)));
    finish(request, 200, content_type(path), std::string(bytes->begin(), bytes->end()), extra);
}

void GtkApp::serve_bridge(WebKitURISchemeRequest* request)
{
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
    std::string origin = header(h, "Origin");
    std::string key = header(h, "X-Kelo-Key");
    bool const raw = header(h, "Content-Type") == "application/octet-stream";
    bool too_large = false;
    // The content type decides which size limit applies, so it is read before the body.
    auto body = read_body(request, raw ? bridge_max_raw_body : bridge_max_body, too_large);
    char const* method = webkit_uri_scheme_request_get_http_method(request);
    BridgeRequest r;
    r.method = method ? method : "GET";
    r.path = webkit_uri_scheme_request_get_path(request);
    // Set only when the header was sent, so the parser can tell an absent origin from an empty
    // one; the key and the raw arguments below follow the same rule.
    if (has_header(h, "Origin"))
        r.origin = origin;
    if (has_header(h, "X-Kelo-Key"))
        r.key = key;
    // Compares view pointers, so a request from any other view, or one made while there is no main
    // view, counts as foreign.
    r.from_main_view = m_view && webkit_uri_scheme_request_get_web_view(request) == m_view;
    r.body = body;
    r.raw_body = raw;
    std::string raw_args = header(h, "X-Kelo-Args");
    if (has_header(h, "X-Kelo-Args"))
        r.raw_args = raw_args;
    // An oversized body was cut short by `read_body`, so it is not parsed; it becomes an error and
    // takes the same 403 path as a refused call.
    auto call = too_large ? Result<BridgeCall>(Error("bridge call refused: arguments larger than "
                                                     + std::to_string(raw ? bridge_max_raw_body : bridge_max_body) + " bytes"))
                          : parse_bridge_call(r, m_launch_key);
    if (!call) {
        // Refused calls never reach a command; a foreign origin cannot read
        // this answer anyway (no CORS headers).
        std::fprintf(stderr, "kelo: %s\n", call.error().text().c_str());
        finish(request, 403, "application/json", to_json_text(Json(call.error().text())), { { "X-Kelo-Reply", "error" } });
        return;
    }
    // A command may answer long after this function returns, so the request is kept alive until
    // the callback below has finished it and drops the reference.
    g_object_ref(request);
    auto reply = std::make_shared<Responder>([this, request](Responder::Kind kind, std::string text) {
        // Commands may answer from a pool thread, as `fetch` does, while WebKit must be used on
        // the main thread.
        run_on_main([request, kind, text = std::move(text)]() mutable {
            char const* reply_kind = kind == Responder::Kind::Json ? "json" : kind == Responder::Kind::Bytes ? "bytes" : "error";
            // A failing command gives 400, unlike the 403 of a refused call. `X-Kelo-Reply` names
            // the kind, since JSON values and errors share a content type.
            finish(request, kind == Responder::Kind::Error ? 400 : 200,
                   kind == Responder::Kind::Bytes ? "application/octet-stream" : "application/json", std::move(text),
                   { { "X-Kelo-Reply", reply_kind } });
            g_object_unref(request);
        });
    });
    std::shared_ptr<Bytes const> bytes;
    // Shared ownership lets a command keep the bytes for work that goes on after `dispatch`
    // returns; the pointer stays null when the call carried none.
    if (call->bytes)
        bytes = std::make_shared<Bytes const>(std::move(*call->bytes));
    dispatch(Invoke { call->name, std::move(call->args), std::move(reply), std::move(bytes) }, m_context.window.label,
             PageOrigin::Local);
}

void GtkApp::emit(std::string const& name, OrderedJson const& payload)
{
    // Turned into text before the hop to the main thread, because the caller's `payload` may be
    // gone when the queued function runs.
    std::string text = to_json_text(payload);
    run_on_main([this, name, text] {
        // Tested inside the queued function, since the view may have gone after `emit` was called;
        // the event is then dropped.
        if (!m_view)
            return;
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        // The name and payload travel as the script's arguments `n` and `p`, not spliced into its
        // source, so quotes in them need no escaping. The page receives `p` as JSON text.
        g_variant_dict_insert(&dict, "n", "s", name.c_str());
        g_variant_dict_insert(&dict, "p", "s", text.c_str());
        GVariant* args = g_variant_dict_end(&dict);
        static char const body[] = "if (window.__KELO_EMIT__) window.__KELO_EMIT__(n, p);";
        webkit_web_view_call_async_javascript_function(m_view, body, -1, args, nullptr, nullptr, nullptr, nullptr,
                                                        nullptr);
    });
}

} // namespace shell
