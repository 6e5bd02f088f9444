// Installation of the inference engine into the app-data folder, from the
// archive named by the runtime manifest that is built into the application.
//
// Layout under the app-data folder:
//   runtime/<archive>              the downloaded archive (deleted once
//                                  installed, and after a digest mismatch)
//   runtime/<version>/llama-server the installed engine
//   runtime/<version>.incoming     staging folder of an install in progress
#pragma once

#include "base/result.h"

#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace runtime {

// The engine runtime this build installs; the keys of "runtime.json".
struct Manifest {
    std::string version; // names the install folder
    std::string archive; // file name of the archive in "runtime"
    std::string sha256;  // 64 lower-case hexadecimal characters
    std::uint64_t size = 0;
    std::string url;
};

// Parses the text of "runtime.json". Unknown keys are ignored; a missing key
// or a wrong type fails with "runtime.json is malformed; run
// scripts/pack-runtime" followed by ": " and what was wrong.
base::Result<Manifest> parse_manifest(std::string_view text);

// The built-in manifest, parsed once on first use from any thread and shared
// read-only afterwards. A malformed built-in manifest is a build fault: the
// first use prints the parse failure to standard error and ends the process.
Manifest const& manifest();

// The manifest as the reply of `runtime_manifest`: the five keys in order.
OrderedJson to_json(Manifest const& manifest);

// <app_data>/runtime/<version>.
std::filesystem::path runtime_dir(std::filesystem::path const& app_data, Manifest const& manifest);

// Whether <runtime_dir>/llama-server is a regular file (a symbolic link
// counts by its target). Command `runtime_ready`.
base::Result<bool> runtime_ready(std::filesystem::path const& app_data, Manifest const& manifest);

// Command `runtime_install`: succeeds at once when the engine is installed;
// otherwise checks the downloaded archive's digest and unpacks it into the
// install folder by way of the staging folder. Installs are serialised
// within the process. Blocks for the whole install: run it off the main
// thread.
base::Result<void> runtime_install(std::filesystem::path const& app_data, Manifest const& manifest);

// The heavy part of an install. Reads the archive into memory once, checks
// that buffer's SHA-256 against `expected_sha256` and unpacks that same
// buffer, so the bytes checked are the bytes installed. Entries that would
// land outside the staging folder (absolute paths, "..", links that point
// out of it) and entries other than files, folders and links make the whole
// archive refused; setuid, setgid and sticky bits are dropped.
base::Result<void> install_archive(std::filesystem::path const& archive,
    std::string const& expected_sha256, std::filesystem::path const& install_dir);

// Unpacks the gzip tar held in `bytes` beneath the empty folder `staging`,
// with the checks of `install_archive`. Errors name the archive as `what`.
base::Result<void> unpack_archive(std::string const& bytes, std::filesystem::path const& staging, std::string const& what);

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

} // namespace runtime
