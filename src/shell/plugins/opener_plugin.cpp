/*
 * Hands an address from the page to the desktop's default handler through GIO once the permission
 * check has accepted it, and answers null when the launch succeeds.
 */
#include "shell/plugins.h"
#include "shell/plugins/arguments.h"

#include <gio/gio.h>

namespace shell {

Plugin opener_plugin()
{
    Plugin p;
    p.name = "opener";
    p.commands["open-url"] = [](App& app, Json const& args, std::shared_ptr<Responder> reply, Bytes const* body) {
        auto url = string_arg(args, "url");
        if (!url)
            return reply->error(url.error().text());
        if (!app.context().permissions.opener_allowed(url.value()))
            return reply->error("opener refused: " + url.value() + " is not a web, mail or phone address");
        GError* err = nullptr;
        // The system's default handler, never a shell.
        if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &err)) {
            // The message belongs to `err`, so it is copied before `g_clear_error` frees it.
            std::string text = err ? err->message : "unknown error";
            g_clear_error(&err);
            return reply->error("could not open " + url.value() + ": " + text);
        }
        reply->json(nullptr);
    };
    return p;
}

} // namespace shell
