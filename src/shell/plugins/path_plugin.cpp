/*
 * Answers folder queries from the application's paths; each handler holds a pointer to a `Paths`
 * member, so the folder is read when the command runs, not when the plug-in is built.
 */
#include "shell/plugins.h"

namespace shell {

Plugin path_plugin()
{
    Plugin p;
    p.name = "path";
    auto folder = [](std::filesystem::path Paths::*which) {
        return [which](App& app, Json const&, std::shared_ptr<Responder> reply, Bytes const*) {
            reply->json((app.paths().*which).string());
        };
    };
    p.commands["app-data-dir"] = folder(&Paths::app_data);
    p.commands["app-cache-dir"] = folder(&Paths::app_cache);
    p.commands["resource-dir"] = folder(&Paths::resources);
    return p;
}

} // namespace shell
