// The plug-ins the page's own interface calls: the window (drag regions
// and queries), page events, and the application's identity.
#pragma once

#include "shell/app.h"

#include <string_view>

namespace shell {

Plugin window_plugin(); // start dragging, toggle maximise, and read-only queries of the calling window
Plugin event_plugin();  // the page's events: listen, unlisten, emit to all, emit to one target
Plugin app_plugin();    // the application's name, version and identifier, and the shell's version

// An event name the page may use: letters, digits and "-/:_", at most 128.
bool valid_event_name(std::string_view name);

} // namespace shell
