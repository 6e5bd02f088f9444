#include "shell/plugins.h"

namespace shell {

Plugin process_plugin()
{
    Plugin p;
    p.name = "process";
    p.commands["restart"] = [](App& app, Json const&, std::shared_ptr<Responder> reply, Bytes const* body) {
        reply->json(nullptr);
        app.request_restart();
    };
    // No exit command: the page cannot end the process.
    return p;
}

} // namespace shell
