// The updater plug-in: the page's handle on a release found by a check, its
// download and install with progress, and the release of the handle. The
// work itself (manifest, signature, swap) is the program's `update` module,
// handed in as `UpdaterBackend` so that the shell stays below the modules.
#pragma once

#include "shell/app.h"

#include "update.h"

#include <optional>

namespace shell {

struct UpdaterBackend {
    // Asks the configured endpoint for a release newer than this version.
    // Blocking; runs on the blocking pool.
    std::function<Result<std::optional<update::Release>>(Context const&, update::Transfer const&)> check;
    // Downloads, verifies and installs the release. Blocking; runs on the
    // task pool for the whole download.
    std::function<Result<void>(Context const&, update::Release const&, update::Transfer const&)> install;
};

// Commands (all with JSON arguments):
//   check                  → null, or { rid, version, currentVersion, body }
//   download-and-install { rid } → null once installed; meanwhile
//       "updater://progress" events { rid, event: "Started", contentLength },
//       { rid, event: "Progress", chunkLength }, { rid, event: "Finished" }.
//       A second call while one runs fails with `already_installing_text`.
//   close { rid }          → null; the handle is released.
Plugin updater_plugin(UpdaterBackend backend);

inline constexpr char const* already_installing_text = "an update is already being installed";

} // namespace shell
