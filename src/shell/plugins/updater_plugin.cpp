#include "shell/plugins.h"

namespace shell {

Plugin updater_plugin()
{
    Plugin p;
    p.name = "updater";
    // The endpoint and key come from the compiled-in configuration; the
    // update flow itself is not part of this build yet.
    for (char const* c : { "check", "download", "install", "download-and-install" })
        p.commands[c] = [](App&, Json const&, std::shared_ptr<Responder> reply, Bytes const*) {
            reply->error("updates are not available in this build");
        };
    return p;
}

} // namespace shell
