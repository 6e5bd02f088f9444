// The application menu and its four items of our own.
#pragma once

#include "shell/app.h"

namespace menu {

// The menu bar: "Kelo", "Edit", "View" and "Window".
shell::Result<shell::Menu> build(shell::App& app);

// A click on one of our items becomes "menu:<id>" for the page; other ids
// are ignored.
void handle_event(shell::App& app, std::string const& id);

} // namespace menu
