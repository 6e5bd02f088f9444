// The shell's plug-ins that the program registers, each a Plugin value made
// in its own file, src/shell/plugins/<name>_plugin.cpp. What the page may
// call of them is the permission policy's.
#pragma once

#include "shell/app.h"

namespace shell {

Plugin window_state_plugin(); // saves and restores the window's geometry
Plugin opener_plugin();       // opens web, mail and phone links with the system's handler
Plugin http_plugin();         // fetch within the HTTP scope
Plugin fs_plugin();           // file access beneath the app-data folder
Plugin process_plugin();      // restart (exit is not offered)
Plugin path_plugin();         // the application's folders, as absolute paths

} // namespace shell
