// The content type the app scheme serves a page file with, by its name's
// extension. Pure.
#pragma once

#include <string_view>

namespace shell {

// "text/html; charset=utf-8" for "/index.html", …; anything unknown is
// "application/octet-stream".
char const* content_type(std::string_view path);

} // namespace shell
