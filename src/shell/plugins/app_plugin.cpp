#include "shell/plugins/page_plugins.h"

namespace shell {

Plugin app_plugin()
{
    Plugin p;
    p.name = "app";
    auto fixed = [&p](char const* name, std::function<Json(Context const&)> value) {
        p.commands[name] = [value](App& app, Json const&, std::shared_ptr<Responder> reply, Bytes const*) {
            reply->json(value(app.context()));
        };
    };
    fixed("name", [](Context const& c) { return Json(c.product_name); });
    fixed("version", [](Context const& c) { return Json(c.version_text); });
    fixed("identifier", [](Context const& c) { return Json(c.identifier); });
    // The shell layer is the application's own and ships with it.
    fixed("shell-version", [](Context const& c) { return Json(c.version_text); });
    return p;
}

} // namespace shell
