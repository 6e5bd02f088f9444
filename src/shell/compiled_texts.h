// Texts compiled into the executable from config/ and the bridge script.
#pragma once

namespace compiled {
extern char const* const config_json;      // config/kelo.json
extern char const* const permissions_json; // config/permissions.json
extern char const* const bridge_js;        // src/shell/bridge.js
extern char const* const services;         // "release" or "local"
extern unsigned char const window_icon_rgba[];   // icons/32x32.rgba
extern unsigned long const window_icon_rgba_size; // 32 * 32 * 4
extern unsigned char const about_icon_png[];      // icons/128x128@2x.png
extern unsigned long const about_icon_png_size;
} // namespace compiled
