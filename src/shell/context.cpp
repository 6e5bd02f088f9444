/*
 * Turns the compiled-in JSON texts into one Context, or into an Error for the first check that
 * fails. Identity and version are read first, then the chosen service set, because the policy, the
 * update endpoints and the permission parser all use its addresses. The embedded files are moved
 * in last, once nothing more can fail.
 */
#include "shell/context.h"

namespace shell {

namespace {


// A missing key and a value that is not text give the same error, in which what names the field.
// An empty text is accepted.
Result<std::string> str(Json const& j, char const* key, char const* what)
{
    auto it = j.find(key);
    if (it == j.end() || !it->is_string())
        return Error(std::string("the configuration has no text ") + what);
    return it->get<std::string>();
}

Result<Version> parse_version(std::string const& text)
{
    Version v;
    char tail = 0;
    // The final %c catches leftovers: "0.1.2" converts three fields and passes, "0.1" only two and
    // "0.1.2-rc" four, so both fail. The sign checks are needed because %d accepts "-1".
    if (std::sscanf(text.c_str(), "%d.%d.%d%c", &v.major, &v.minor, &v.patch, &tail) != 3 || v.major < 0
        || v.minor < 0 || v.patch < 0)
        return Error("the configured version \"" + text + "\" is not a semantic version");
    return v;
}

} // namespace

std::string expand_services(std::string_view text, Services const& s)
{
    std::string out(text);
    auto replace = [&](std::string const& from, std::string const& to) {
        // The search restarts at the beginning after a replacement, so an address must not contain
        // its own placeholder. The closing brace is part of the name, which keeps "{hub}" from
        // matching inside "{hubLargeFiles}".
        for (size_t pos; (pos = out.find(from)) != std::string::npos;)
            out.replace(pos, from.size(), to);
    };
    replace("{api}", s.api);
    replace("{site}", s.site);
    replace("{hubShortDomain}", s.hub_short_domain);
    replace("{hubLargeFiles}", s.hub_large_files);
    replace("{hub}", s.hub);
    return out;
}

Result<Context> build_context(std::string_view config_json, std::string_view permissions_json,
                              std::string_view services_kind, EmbeddedTable assets)
{
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
    // turns into an Error.
    Json j = Json::parse(config_json, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return Error("could not parse config/kelo.json: not a JSON object");
    Context c;
// Expands to a return from build_context on failure, so the first missing text decides which error
// the caller sees.
#define TAKE(field, key, what)                                                                                    \
    if (auto r = str(j, key, what); !r)                                                                           \
        return r.error();                                                                                         \
    else                                                                                                          \
        c.field = r.value();
    TAKE(product_name, "productName", "productName")
    TAKE(main_binary_name, "mainBinaryName", "mainBinaryName")
    TAKE(version_text, "version", "version")
    TAKE(identifier, "identifier", "identifier")
    TAKE(description, "description", "description")
    TAKE(publisher, "publisher", "publisher")
    TAKE(copyright_year, "copyrightYear", "copyrightYear")
    TAKE(short_name, "shortName", "shortName")
#undef TAKE
    auto v = parse_version(c.version_text);
    if (!v)
        return v.error();
    c.version = v.value();
    c.dev_url = j.value("/build/devUrl"_json_pointer, std::string());
    if (c.dev_url.rfind("http://", 0) != 0)
        return Error("the configured development address \"" + c.dev_url + "\" is not an http URL");

    c.services_kind = std::string(services_kind);
    // The kind becomes the last step of the pointer, so "local" reads /services/local. An unknown
    // kind gives a null value, which is not an object and is refused below.
    auto svc = j.value("/services"_json_pointer / c.services_kind, Json());
    if (!svc.is_object())
        return Error("the configuration has no services named \"" + c.services_kind + "\"");
    c.services = {svc.value("api", ""), svc.value("site", ""), svc.value("hub", ""),
                  svc.value("hubShortDomain", ""), svc.value("hubLargeFiles", "")};

    // Only the label is required; other settings have defaults. The title falls back to the
    // product name, which must therefore be read before this.
    auto w = j.value("window", Json::object());
    c.window.label = w.value("label", "");
    if (c.window.label.empty())
        return Error("the configured window has no label");
    c.window.url = w.value("url", "index.html");
    c.window.title = w.value("title", c.product_name);
    c.window.width = w.value("width", 800);
    c.window.height = w.value("height", 600);
    c.window.min_width = w.value("minWidth", 0);
    c.window.min_height = w.value("minHeight", 0);
    c.window.resizable = w.value("resizable", true);
    c.window.decorations = w.value("decorations", true);

    // The policy: directives in order, sources joined by single blanks.
    for (auto const& d : j.value("/security/csp"_json_pointer, Json::array())) {
        if (!d.is_array() || d.empty() || !d[0].is_string())
            return Error("the configured security policy has a malformed directive");
        if (!c.csp.empty())
            c.csp += "; ";
        bool first = true;
        // The directive's name is simply the first part, so ["img-src", "'self'", "data:"] becomes
        // "img-src 'self' data:".
        for (auto const& part : d) {
            if (!first)
                c.csp += " ";
            c.csp += expand_services(part.get<std::string>(), c.services);
            first = false;
        }
    }

    for (auto const& e : j.value("/updater/endpoints"_json_pointer, Json::array()))
        c.update_endpoints.push_back(expand_services(e.get<std::string>(), c.services));
    // A service set may carry its own key: the stand-in signs with a throwaway one.
    c.update_pubkey = svc.value("updaterPubkey", j.value("/updater/pubkey"_json_pointer, std::string()));
    for (auto const& i : j.value("/bundle/icon"_json_pointer, Json::array()))
        c.icons.push_back(i.get<std::string>());

    // The services must be filled in before this call, since the parser is given them.
    auto perms = PermissionAuthority::parse(permissions_json, c.services);
    if (!perms)
        return perms.error();
    c.permissions = std::move(perms.value());
    c.assets = std::move(assets);
    return c;
}

} // namespace shell
