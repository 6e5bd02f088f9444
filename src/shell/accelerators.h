// Menu accelerators as the menu data spells them ("CmdOrCtrl+Shift+K") in
// the form GTK parses ("<Control><Shift>k"). Pure.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// Modifiers before the last "+" become GTK's; unknown ones are dropped.
// The key is lower-cased (ASCII). GTK's parser judges whether the key
// names one.
std::string gtk_accelerator(std::string_view accelerator);

} // namespace shell
