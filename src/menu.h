// The application menu and its four items of our own.
#pragma once

#include "shell/app.h"

namespace menu {

// The About panel's copyright line: "Copyright © <year> <maker>".
std::string copyright_line(std::string_view year, std::string_view maker);

// The menu bar: "Kelo", "Edit", "View" and "Window". Quit and Close Window
// carry the platform's standard shortcuts (Ctrl+Q, Ctrl+W); the editing
// items none, so the page's text fields keep theirs.
base::Result<shell::Menu> build(shell::App& app);

// A click on one of our items becomes "menu:<id>" for the page; other ids
// are ignored.
void handle_event(shell::App& app, std::string const& id);

} // namespace menu
