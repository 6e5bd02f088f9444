/*
 * Keeps window geometry across runs: it applies the saved record when a window is created, updates
 * the record as the window moves or resizes, and saves the store at exit or on command. `setup`
 * has to run first, because it creates the store the other hooks share; until then they do nothing
 * and the commands answer with an error.
 */
#include "shell/plugins.h"
#include "shell/window_state.h"

namespace shell {

namespace {

// A failed size or position query leaves those fields at the record's defaults; the flags are
// filled in either way.
WindowStateRecord current(WindowHandle& w)
{
    WindowStateRecord r;
    if (auto s = w.inner_size()) {
        r.width = s->width;
        r.height = s->height;
    }
    if (auto p = w.outer_position()) {
        r.x = p->x;
        r.y = p->y;
    }
    r.maximized = w.is_maximized();
    r.fullscreen = w.is_fullscreen();
    r.visible = w.is_visible();
    r.decorated = w.is_decorated();
    return r;
}

} // namespace

Plugin window_state_plugin()
{
    // The pointer is shared while the optional is still empty, so the store that `setup` later
    // places in it is seen by every hook and command.
    auto store = std::make_shared<std::optional<WindowStateStore>>();
    Plugin p;
    p.name = "window-state";
    p.setup = [store](App& app) -> Result<void> {
        store->emplace(app.paths().app_config / WINDOW_STATE_FILENAME);
        // A file that does not parse is left alone and replaced at exit.
        (void)(*store)->load();
        return ok();
    };
    p.window_created = [store](App&, WindowHandle& w) {
        if (!*store)
            return;
        auto saved = (*store)->saved(w.label());
        if (!saved)
            return;
        // A record without a positive width and height leaves the window at the size it was
        // created with; the position is still applied.
        if (saved->width > 0 && saved->height > 0)
            (void)w.set_inner_size({ saved->width, saved->height });
        (void)w.set_outer_position({ saved->x, saved->y });
        w.set_decorated(saved->decorated);
        // The saved flag only turns the state on; false leaves the window as it was created.
        if (saved->maximized)
            w.set_maximized(true);
        if (saved->fullscreen)
            w.set_fullscreen(true);
    };
    p.window_event = [store](App&, WindowHandle& w, WindowEvent e) {
        // Events from a hidden window are ignored, so its last visible geometry stays on record.
        if (*store && (e == WindowEvent::Moved || e == WindowEvent::Resized) && w.is_visible())
            (*store)->update(w.label(), current(w));
    };
    p.run_event = [store](App&, RunEvent e) {
        if (e == RunEvent::Exit && *store)
            (void)(*store)->save();
    };
    // One handler body serves all three names. Each copy holds its name as a `std::string`, so the
    // comparisons below test the text and not the pointer.
    for (char const* c : { "filename", "restore-state", "save-window-state" })
        p.commands[c] = [store, name = std::string(c)](App& app, Json const&, std::shared_ptr<Responder> reply, Bytes const* body) {
            if (!*store)
                return reply->error("window state is not loaded");
            if (name == "filename")
                return reply->json(WINDOW_STATE_FILENAME);
            if (name == "save-window-state") {
                auto r = (*store)->save();
                return r ? reply->json(nullptr) : reply->error(r.error().text());
            }
            reply->json(nullptr);
        };
    return p;
}

} // namespace shell
