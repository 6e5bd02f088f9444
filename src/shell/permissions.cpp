/*
 * Decides what a page may do, from a policy read as JSON. Parsing fills lists of windows and URL
 * patterns and sets of granted commands and folder operations; the const methods then only read
 * them. A command has to pass three gates in turn: the page's origin, the window's label and the
 * grant. URLs and folders are asked about separately. What is not listed is refused, so an empty
 * policy allows nothing.
 */
#include "shell/permissions.h"

#include "shell/context.h"

#include <glib.h>

#include <algorithm>

namespace shell {

namespace {

// A port of -1 means the URL names none.
struct Url {
    std::string scheme, host, path;
    int port = -1;
    bool has_userinfo = false;
};

std::optional<Url> parse_url(std::string_view text)
{
    std::string s(text);
    GError* err = nullptr;
    // Keeping the path encoded means that an escaped slash, "%2F", is compared as those three
    // characters and does not act as a separator.
    GUri* uri = g_uri_parse(s.c_str(), G_URI_FLAGS_ENCODED_PATH, &err);
    if (!uri) {
        g_clear_error(&err);
        return std::nullopt;
    }
    Url u;
    u.scheme = g_uri_get_scheme(uri) ? g_ascii_strdown(g_uri_get_scheme(uri), -1) : "";
    if (char const* h = g_uri_get_host(uri)) {
        // The URL's scheme and host are lowered but the pattern is not, so patterns must be
        // written in lower case to match.
        gchar* low = g_ascii_strdown(h, -1);
        u.host = low;
        g_free(low);
    }
    u.path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
    u.port = g_uri_get_port(uri);
    u.has_userinfo = g_uri_get_userinfo(uri) != nullptr;
    g_uri_unref(uri);
    return u;
}

// A pattern such as "https://*.hf.co/*" or "http://127.0.0.1:*/*", compared
// part by part so that no wildcard can stretch across the host boundary.
bool url_pattern_match(std::string_view pattern, std::string_view url)
{
    auto scheme_end = pattern.find("://");
    auto colon = pattern.find(':');
    auto target = parse_url(url);
    // A user part before "@" can be made to look like the host, so such a URL matches no pattern,
    // whatever its real host is.
    if (!target || target->has_userinfo)
        return false;
    if (scheme_end == std::string_view::npos) {
        // "mailto:*": the scheme alone decides.
        if (colon == std::string_view::npos)
            return false;
        // "mailto:*" against "mailto:a@b" compares the schemes and then matches "*" with "a@b".
        // The URL is known to hold a colon, because it parsed with a scheme.
        return target->scheme == pattern.substr(0, colon) && wildcard_match(pattern.substr(colon + 1), url.substr(url.find(':') + 1));
    }
    std::string_view scheme = pattern.substr(0, scheme_end);
    std::string_view rest = pattern.substr(scheme_end + 3);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // A pattern without a path covers each path on the host.
    std::string_view path = slash == std::string_view::npos ? "*" : rest.substr(slash);
    std::string_view host = authority;
    std::string_view port = "";
    // A lone "*" stands for any host on any port.
    if (authority == "*")
        port = "*";
    else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (target->scheme != scheme || target->host.empty())
        return false;
    // "*.hf.co" matches "cdn.hf.co" and "a.b.hf.co" but not "hf.co" itself, because the dot has to
    // be there.
    if (!wildcard_match(host, target->host))
        return false;
    // With no port in the pattern the URL must not name one either, not even the scheme's default:
    // ":443" on an https URL is refused. With a port in the pattern, a URL without one compares as
    // "-1" and fails.
    if (port.empty()) {
        if (target->port != -1)
            return false;
    } else if (port != "*" && std::to_string(target->port) != port) {
        return false;
    }
    std::string tpath = target->path.empty() ? "/" : target->path;
    return wildcard_match(path, tpath);
}

// Something other than an array gives an empty list, and elements that are not strings are
// skipped, so malformed entries grant nothing.
std::vector<std::string> string_list(Json const& j, Services const& services)
{
    std::vector<std::string> out;
    if (j.is_array())
        for (auto const& v : j)
            if (v.is_string())
                out.push_back(expand_services(v.get<std::string>(), services));
    return out;
}

} // namespace

// A star matches a run of characters of any length, including none and including slashes.
// Everything else must match exactly, case included, and the whole text must be used up.
bool wildcard_match(std::string_view p, std::string_view t)
{
    // Iterative glob with backtracking to the last star.
    size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (pi < p.size() && p[pi] == t[ti]) {
            ++pi;
            ++ti;
        } else if (star != std::string_view::npos) {
            // Lets the last star take one character more and tries again after it. With "*.co"
            // against "a.b.co", the first ".", at index 1, fails on "b"; the star then grows until
            // the "." at index 3 fits and the rest matches.
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    // Stars left over at the end match nothing, so "a*" matches "a".
    while (pi < p.size() && p[pi] == '*')
        ++pi;
    return pi == p.size();
}

Result<PermissionAuthority> PermissionAuthority::parse(std::string_view text, Services const& services)
{
    // With exceptions turned off, a syntax error gives a discarded value, which the next test
    // turns into an error.
    auto j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return Error("could not parse the permission file: not a JSON object");
    PermissionAuthority a;
    a.m_windows = string_list(j.value("windows", Json::array()), services);
    // Leaving the key out gives the stricter setting, pages served by the application only.
    a.m_local_only = j.value("local", true);
    if (auto g = j.find("grants"); g != j.end() && g->is_object())
        for (auto const& [plugin, commands] : g->items())
            for (auto const& c : string_list(commands, services))
                a.m_grants[plugin].insert(c);
    auto scopes = j.value("scopes", Json::object());
    if (scopes.contains("http"))
        a.m_http_allow = string_list(scopes["http"].value("allow", Json::array()), services);
    if (scopes.contains("opener"))
        a.m_opener_allow = string_list(scopes["opener"].value("allow", Json::array()), services);
    if (scopes.contains("fs")) {
        for (auto const& entry : scopes["fs"].value("allow", Json::array())) {
            // Here a malformed entry fails the whole parse instead of being skipped.
            if (!entry.is_object() || !entry.contains("folder") || !entry["folder"].is_string())
                return Error("could not parse the permission file: a file-access scope names no folder");
            // Two entries for the same folder add up, since both insert into the one set.
            auto& ops = a.m_fs_allow[entry["folder"].get<std::string>()];
            for (auto const& op : string_list(entry.value("ops", Json::array()), services))
                ops.insert(op);
        }
    }
    return a;
}

Result<void> PermissionAuthority::check(std::string_view plugin, std::string_view command,
                                        std::string_view window_label, PageOrigin origin) const
{
    std::string const call = std::string(plugin) + "|" + std::string(command);
    if (m_local_only && origin != PageOrigin::Local)
        return Error(call + " not allowed: the page was not served by the application");
    // Labels are compared whole, without wildcards; with no windows listed, each call is refused.
    if (std::find(m_windows.begin(), m_windows.end(), window_label) == m_windows.end())
        return Error(call + " not allowed on window \"" + std::string(window_label) + "\"");
    auto it = m_grants.find(plugin);
    if (it == m_grants.end() || !it->second.contains(std::string(command)))
        return Error(call + " not allowed: not in the permission policy");
    return ok();
}

bool PermissionAuthority::http_allowed(std::string_view url) const
{
    // One matching pattern is enough, and a URL that cannot be parsed matches none.
    return std::any_of(m_http_allow.begin(), m_http_allow.end(),
                       [&](auto const& p) { return url_pattern_match(p, url); });
}

bool PermissionAuthority::opener_allowed(std::string_view url) const
{
    return std::any_of(m_opener_allow.begin(), m_opener_allow.end(),
                       [&](auto const& p) { return url_pattern_match(p, url); });
}

// Both names must match exactly, and a right to one operation implies no other.
bool PermissionAuthority::fs_allowed(std::string_view folder, std::string_view op) const
{
    auto it = m_fs_allow.find(folder);
    return it != m_fs_allow.end() && it->second.contains(std::string(op));
}

} // namespace shell
