/*
 * Exposes the window's drag, maximise and query operations to the page. Each command goes through
 * one wrapper that finds the window from the arguments, refuses if there is none, runs the handler
 * and fills in a null answer if the handler gave none. Handlers therefore deal only with a valid
 * window and answer only when they have a value or an error to report.
 */
#include "shell/appearance.h"
#include "shell/plugins/page_plugins.h"

namespace shell {

namespace {

// The page's window: the one named by `label`, else the main window.
WindowHandle* target(App& app, Json const& args)
{
    std::string label = "main";
    if (args.is_object() && args.contains("label") && args["label"].is_string())
        label = args["label"].get<std::string>();
    return app.window(label);
}

} // namespace

Plugin window_plugin()
{
    Plugin p;
    p.name = "window";
    // `p` is captured by reference because this helper runs only while the plug-in is being built.
    // The stored command copies `fn`, since it is called after this function has returned.
    auto command = [&p](char const* name, std::function<void(WindowHandle&, std::shared_ptr<Responder> const&)> fn) {
        p.commands[name] = [fn](App& app, Json const& args, std::shared_ptr<Responder> reply, Bytes const*) {
            WindowHandle* w = target(app, args);
            if (!w)
                return reply->error("window not found");
            fn(*w, reply);
            // Keeps the answer to one per call: `start-dragging` answers only on failure and
            // `toggle-maximize` not at all, so both get null here on success.
            if (!reply->answered())
                reply->json(nullptr);
        };
    };
    command("start-dragging", [](WindowHandle& w, std::shared_ptr<Responder> const& reply) {
        if (auto r = w.start_dragging(); !r)
            reply->error(r.error().text());
    });
    command("toggle-maximize", [](WindowHandle& w, std::shared_ptr<Responder> const&) { w.toggle_maximize(); });
    command("scale-factor", [](WindowHandle& w, std::shared_ptr<Responder> const& reply) {
        if (auto r = w.scale_factor())
            reply->json(r.value());
        else
            reply->error(r.error().text());
    });
    // Shared by the inner and outer size queries, which differ only in the result they pass in.
    // The handlers capture it by copy because they outlive this scope.
    auto size = [](Result<PhysicalSize> const& r, std::shared_ptr<Responder> const& reply) {
        if (r)
            reply->json(Json { { "width", r.value().width }, { "height", r.value().height } });
        else
            reply->error(r.error().text());
    };
    command("inner-size", [size](WindowHandle& w, std::shared_ptr<Responder> const& reply) { size(w.inner_size(), reply); });
    command("outer-size", [size](WindowHandle& w, std::shared_ptr<Responder> const& reply) { size(w.outer_size(), reply); });
    command("outer-position", [](WindowHandle& w, std::shared_ptr<Responder> const& reply) {
        if (auto r = w.outer_position())
            reply->json(Json { { "x", r.value().x }, { "y", r.value().y } });
        else
            reply->error(r.error().text());
    });
    command("is-maximized", [](WindowHandle& w, std::shared_ptr<Responder> const& reply) { reply->json(w.is_maximized()); });
    command("is-fullscreen", [](WindowHandle& w, std::shared_ptr<Responder> const& reply) { reply->json(w.is_fullscreen()); });
    command("is-focused", [](WindowHandle& w, std::shared_ptr<Responder> const& reply) { reply->json(w.is_focused()); });
    command("title", [](WindowHandle& w, std::shared_ptr<Responder> const& reply) { reply->json(w.title()); });
    // The colour scheme does not depend on the window, yet the wrapper still refuses the call when
    // the named window does not exist.
    command("theme", [](WindowHandle&, std::shared_ptr<Responder> const& reply) {
        reply->json(color_scheme_name(current_color_scheme()));
    });
    return p;
}

} // namespace shell
