// The open-source notices: one UTF-8 text file "NOTICE", generated when the
// application is built (tools/make-notice) and shipped among its resources.
#pragma once

#include "base/result.h"
#include "shell/app.h"

#include <filesystem>
#include <string>

namespace licenses {

// The folder this build wrote NOTICE to, fixed when the program is built:
// the fallback for a binary started away from its resources.
std::filesystem::path build_notice_dir();

// The whole text of NOTICE, read again on every call, unchanged: from the
// application's resource folder when anything exists there by that name,
// else from `build_notice_dir()`. Errors: "no resource dir: …", "NOTICE not
// found at <first> or <second>", or "<path>: <reason>" when the file chosen
// cannot be read as UTF-8 text (a folder, no permission, invalid bytes).
base::Result<std::string> licenses(shell::App& app);

// The same with the two folders given; `resources` carries the shell's
// failure to resolve the resource folder.
base::Result<std::string> read_notice(base::Result<std::filesystem::path> const& resources,
                                      std::filesystem::path const& build_dir);

} // namespace licenses
