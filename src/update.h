// The application's own updates: the release manifest on the web site, the
// minisign signature of the release archive, and the install by swapping the
// user's install folder for the unpacked archive.
//
// The manifest (GET of the configured endpoint; 204 means "no release"):
//   { "version": "0.1.3", "notes": "…", "pub_date": "…",
//     "platforms": { "linux-x86_64": { "url": "…", "signature": "<base64 of the .minisig file>" } } }
//
// Install folder: the folder that holds the running executable, marked as an
// installed copy by the file `install_marker` (a build folder is not one).
// The archive is a gzip tar of the folder's new content, marker included.
// The swap exchanges the folder with the unpacked sibling in one rename, so
// at every instant the folder's path holds either the old or the new copy.
#pragma once

#include "base/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace update {

inline constexpr char const* platform = "linux-x86_64";
inline constexpr char const* install_marker = "kelo.install";
inline constexpr char const* progress_event = "updater://progress";

// ---- versions --------------------------------------------------------------

// "MAJOR.MINOR.PATCH" with an optional "-pre.release" and "+build" (ignored);
// a leading "v" is accepted.
struct Version {
    uint64_t major = 0, minor = 0, patch = 0;
    std::string pre; // empty for a release
};

base::Result<Version> parse_version(std::string_view text);
// Negative, zero or positive as a sorts before, with or after b (semantic
// versioning's precedence).
int compare(Version const& a, Version const& b);

// ---- the manifest -------------------------------------------------------------

struct Release {
    std::string version;
    std::string notes;     // empty when the release has none
    std::string url;       // the archive
    std::string signature; // the text of its .minisig file
};

// The release for `platform` in the manifest text. Fails naming what is
// missing or malformed.
base::Result<Release> parse_manifest(std::string_view json);

// The release when it is newer than `current`, none when it is not.
base::Result<std::optional<Release>> newer_release(std::string_view manifest_json, std::string_view current);

// ---- minisign -------------------------------------------------------------------

struct PublicKey {
    std::array<unsigned char, 8> key_id {};
    std::array<unsigned char, 32> key {};
};

struct Signature {
    bool prehashed = false; // "ED": over BLAKE2b-512 of the file; "Ed": the legacy form over the file itself
    std::array<unsigned char, 8> key_id {};
    std::array<unsigned char, 64> signature {};
    std::string trusted_comment;
    std::array<unsigned char, 64> global_signature {};
};

// A public key as the configuration holds it: the base64 of the key file,
// the key file's text itself, or its bare base64 line.
base::Result<PublicKey> parse_public_key(std::string_view text);
// The text of a .minisig file.
base::Result<Signature> parse_signature(std::string_view text);

// Checks `message` against the signature: the key id must be the key's, the
// signature must be the prehashed form, valid over BLAKE2b-512 of the
// message, and the global signature must cover the signature and the
// trusted comment.
base::Result<void> verify(PublicKey const& key, Signature const& signature, std::string_view message);

// ---- the install ---------------------------------------------------------------

// The running program: its folder and file name, read from /proc/self/exe
// at the first call. Called at start, before an install moves the folder.
struct Installation {
    std::filesystem::path folder;
    std::string executable;
};
Installation const& current_installation();

// Fails, naming the folder, unless `folder` is an installed copy whose
// content and place (its parent, where the swap renames) the user may write.
base::Result<void> check_installable(std::filesystem::path const& folder);

// Unpacks `archive` (already verified) beside `folder`, checks that it holds
// `executable` and the marker, and swaps it in; the old copy is removed
// afterwards. Leftovers of an install that was killed are removed first.
base::Result<void> install(std::string const& archive, std::filesystem::path const& folder, std::string const& executable);

// ---- over the network -------------------------------------------------------------

struct Transfer {
    // Plain http to 127.0.0.1 (local builds and tests).
    bool loopback_http = false;
    // Started once with the content length when the server gave one, then
    // progress with the bytes of each chunk (possibly several joined).
    std::function<void(std::optional<uint64_t>)> started;
    std::function<void(uint64_t)> progress;
};

// Asks `endpoint` for the manifest: the newer release, or none.
base::Result<std::optional<Release>> check(std::string const& endpoint, std::string_view current, Transfer const& transfer);

// Downloads the release's archive, verifies it with `public_key` (the
// configuration's text) and installs it into `folder`. Nothing is unpacked
// before the signature holds.
base::Result<void> download_and_install(Release const& release, std::string_view public_key,
    std::filesystem::path const& folder, std::string const& executable, Transfer const& transfer);

} // namespace update
