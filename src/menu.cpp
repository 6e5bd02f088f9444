/*
 * Builds the menu bar and About panel from the application's context, and turns clicks on the
 * custom items into events for the page. The two halves meet in the id strings: build writes them
 * into the items, and handle_event emits an event for an id that own_ids also holds. Both places
 * spell the ids out, so a new custom item needs an entry in each.
 */
#include "menu.h"

#include <array>

namespace menu {

namespace {

// Must match the ids of the K::Custom items in build character for character; an item whose id is
// not here does nothing when clicked.
constexpr std::array<std::string_view, 4> own_ids = { "new-chat", "toggle-models", "dictate", "check-updates" };

} // namespace

std::string copyright_line(std::string_view year, std::string_view maker)
{
    return "Copyright \u00a9 " + std::string(year) + " " + std::string(maker);
}

base::Result<shell::Menu> build(shell::App& app)
{
    using K = shell::MenuItem::Kind;
    auto const& ctx = app.context();
    shell::Menu m;
    // Filled by position: the fixed "420699c" becomes the panel's version, ctx.version_text its
    // short_version.
    m.about = { ctx.product_name, "420699c", ctx.version_text, copyright_line(ctx.copyright_year, ctx.publisher),
                "Runs on your machine.", ctx.about_icon_png };
    // Hide, Hide Others and Show All have no form on Linux desktops.
    m.submenus.push_back({ ctx.product_name,
                           { { K::About, "", "About " + ctx.product_name, "" },
                             { K::Custom, "check-updates", "Check for Updates\u2026", "" },
                             { K::Separator, "", "", "" },
                             { K::Quit, "", "", "CmdOrCtrl+Q" } } });
    m.submenus.push_back({ "Edit",
                           { { K::Undo, "", "", "" },
                             { K::Redo, "", "", "" },
                             { K::Separator, "", "", "" },
                             { K::Cut, "", "", "" },
                             { K::Copy, "", "", "" },
                             { K::Paste, "", "", "" },
                             { K::SelectAll, "", "", "" } } });
    m.submenus.push_back({ "View",
                           { { K::Custom, "toggle-models", "Models", "CmdOrCtrl+K" },
                             { K::Custom, "new-chat", "New Chat", "CmdOrCtrl+N" },
                             { K::Separator, "", "", "" },
                             { K::Custom, "dictate", "Dictate", "CmdOrCtrl+D" } } });
    m.submenus.push_back({ "Window",
                           { { K::Minimize, "", "", "" },
                             { K::Maximize, "", "", "" },
                             { K::Separator, "", "", "" },
                             { K::CloseWindow, "", "", "CmdOrCtrl+W" } } });
    return m;
}

void handle_event(shell::App& app, std::string const& id)
{
    // The match is exact and case-sensitive. An empty id, as Quit and the separators have, equals
    // none of the entries, so nothing is emitted.
    for (auto own : own_ids)
        if (id == own) {
            app.emit("menu:" + id, nullptr);
            return;
        }
}

} // namespace menu
