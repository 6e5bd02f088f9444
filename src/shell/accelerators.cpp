/*
 * Cuts the text at each "+", matching the pieces before it as case-sensitive modifiers and keeping
 * their order.
 */
#include "shell/accelerators.h"

namespace shell {

std::string gtk_accelerator(std::string_view accelerator)
{
    std::string out;
    std::string_view rest = accelerator;
    for (;;) {
        auto plus = rest.find('+');
        if (plus == std::string_view::npos)
            break;
        auto mod = rest.substr(0, plus);
        if (mod == "CmdOrCtrl" || mod == "Ctrl" || mod == "Control")
            out += "<Control>";
        else if (mod == "Shift")
            out += "<Shift>";
        else if (mod == "Alt")
            out += "<Alt>";
        rest = rest.substr(plus + 1);
    }
    // What follows the last "+" is the key; with no "+" that is the whole text, so "F11" gives
    // "f11".
    for (char c : rest)
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
}

} // namespace shell
