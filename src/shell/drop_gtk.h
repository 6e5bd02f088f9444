// Files dragged onto the web view: the page hears "window://drag-drop"
// with the type "enter", "over", "leave" or "drop" (the last with the
// files' absolute paths), and WebKit never opens a dropped file itself.
#pragma once

#include <webkit2/webkit2.h>

namespace shell {

class App;

void connect_file_drops(WebKitWebView* view, App& app);

} // namespace shell
