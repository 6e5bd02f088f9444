// The desktop's colour scheme, told to the web view. The settings portal's
// `org.freedesktop.appearance` `color-scheme` decides when it answers (1
// dark, 2 light, 0 or no such key: no preference, which is the default
// dark); without a portal, GTK's own `gtk-application-prefer-dark-theme`
// as the desktop set it. The web view reads its `prefers-color-scheme`
// from that GTK setting and its `prefers-reduced-motion` from
// `gtk-enable-animations`, and follows both while it runs.
#pragma once

#include "shell/app.h"

#include <cstdint>
#include <optional>

namespace shell {

enum class ColorScheme { Dark, Light };

// The portal's answer (none when there is no portal) over GTK's flag.
ColorScheme resolve_color_scheme(std::optional<uint32_t> portal_value, bool portal_answered, bool gtk_prefers_dark);

char const* color_scheme_name(ColorScheme scheme); // "dark" or "light"

// The scheme in force now. Main thread.
ColorScheme current_color_scheme();

// Reads the portal once the shell is built and follows its changes.
Plugin appearance_plugin();

} // namespace shell
