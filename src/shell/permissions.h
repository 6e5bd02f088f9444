// What the page may do through the shell's plug-ins. The application's own
// commands are not subject to it. Checked natively on every plug-in call.
#pragma once

#include "shell/result.h"

#include "base/json.h"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct Services;

enum class PageOrigin { Local, Remote };

class PermissionAuthority {
public:
    // From the permission file, with "{hub}" and the like expanded.
    static Result<PermissionAuthority> parse(std::string_view permissions_json, Services const& services);

    // Whether a window's page may call plugin|command at all. The error names
    // the call and says why it was refused.
    Result<void> check(std::string_view plugin, std::string_view command, std::string_view window_label,
                       PageOrigin origin) const;

    // Scopes. URLs are matched whole against the allow patterns ("*" matches
    // any run of characters); file operations by their top folder.
    bool http_allowed(std::string_view url) const;
    bool opener_allowed(std::string_view url) const;
    bool fs_allowed(std::string_view folder, std::string_view op) const;

private:
    std::vector<std::string> m_windows;
    bool m_local_only = true;
    std::map<std::string, std::set<std::string>, std::less<>> m_grants;
    std::vector<std::string> m_http_allow;
    std::vector<std::string> m_opener_allow;
    std::map<std::string, std::set<std::string>, std::less<>> m_fs_allow; // folder -> ops
};

// Glob match where "*" stands for any run of characters, "?" has no meaning.
bool wildcard_match(std::string_view pattern, std::string_view text);

} // namespace shell
