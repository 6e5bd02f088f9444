// The application context: everything the shell needs to know about this
// application, assembled once on the context thread from compiled-in texts.
#pragma once

#include "shell/embedded.h"
#include "shell/permissions.h"
#include "shell/result.h"

#include "base/json.h"

#include <string>
#include <vector>

namespace shell {

struct Version {
    int major = 0, minor = 0, patch = 0;
};

// The outside services' base addresses, without a trailing slash.
struct Services {
    std::string api;
    std::string site;
    std::string hub;
    std::string hub_short_domain;
    std::string hub_large_files;
};

struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    int width = 800, height = 600;
    int min_width = 0, min_height = 0;
    bool resizable = true;
    bool decorations = true;
};

struct Context {
    std::string product_name;
    std::string main_binary_name;
    std::string version_text;
    Version version;
    std::string identifier;
    std::string description;
    std::string publisher;      // the maker, also in the copyright line
    std::string copyright_year; // the copyright line's year, as text
    std::string short_name;
    std::string dev_url; // loaded only by debug builds
    std::string services_kind; // "release" or "local"
    Services services;
    WindowConfig window;
    std::string csp;
    std::vector<std::string> update_endpoints;
    std::string update_pubkey; // Base64 of a minisign public key file
    std::vector<std::string> icons;
    // The default window icon: 32 x 32 pixels of raw RGBA (4096 bytes);
    // empty when the build has none.
    std::vector<unsigned char> window_icon;
    // The About panel's icon: a 256 x 256 RGBA PNG; empty when the build has none.
    std::vector<unsigned char> about_icon_png;
    PermissionAuthority permissions;
    EmbeddedTable assets;
};

// Substitutes "{api}", "{site}", "{hub}", "{hubShortDomain}" and
// "{hubLargeFiles}" with the services' addresses.
std::string expand_services(std::string_view text, Services const& services);

// Builds the context from the configuration and permission texts. Any text
// that does not parse is an error naming it.
Result<Context> build_context(std::string_view config_json, std::string_view permissions_json,
                              std::string_view services_kind, EmbeddedTable assets);

} // namespace shell
