/*
 * Takes a policy text apart into directives, adds sources, and writes it back with uniform
 * separators. policy_for_page does this whole round trip for one page's digests. Directives stay
 * in a vector, so the written order is the order in which they first appeared.
 */
#include "shell/csp.h"

#include <algorithm>

namespace shell {

namespace {

std::vector<std::string> split_blanks(std::string_view s)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
            ++i;
        size_t j = i;
        while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r'))
            ++j;
        // Trailing blanks leave j equal to i, and this test keeps them from adding an empty word.
        if (j > i)
            out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

} // namespace

Policy Policy::parse(std::string_view text)
{
    Policy p;
    size_t start = 0;
    // The bound is inclusive, but start = end + 1 steps past the size after the last piece, so the
    // loop ends even without a closing semicolon.
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto words = split_blanks(text.substr(start, end - start));
        if (!words.empty()) {
            std::string name = words.front();
            words.erase(words.begin());
            // Going through add merges repeats: "img-src a; img-src b" becomes one directive with
            // both sources.
            p.add(name, words, false);
        }
        start = end + 1;
    }
    return p;
}

std::string Policy::to_string() const
{
    std::string out;
    for (auto const& [name, sources] : m_directives) {
        if (!out.empty())
            out += "; ";
        out += name;
        for (auto const& s : sources)
            out += " " + s;
    }
    return out;
}

std::vector<std::string> const* Policy::sources(std::string_view directive) const
{
    for (auto const& [name, sources] : m_directives)
        if (name == directive)
            return &sources;
    return nullptr;
}

void Policy::add(std::string_view directive, std::vector<std::string> const& sources, bool ensure_self)
{
    auto it = std::find_if(m_directives.begin(), m_directives.end(),
                           [&](auto const& d) { return d.first == directive; });
    if (it == m_directives.end()) {
        m_directives.emplace_back(std::string(directive), std::vector<std::string>());
        it = std::prev(m_directives.end());
    }
    auto& list = it->second;
    // Only the sources already present are examined, before the new ones go on the end.
    if (ensure_self && std::find(list.begin(), list.end(), "'self'") == list.end())
        list.insert(list.begin(), "'self'");
    list.insert(list.end(), sources.begin(), sources.end());
}

std::string policy_for_page(std::string_view configured, std::vector<Digest> const& digests)
{
    Policy p = Policy::parse(configured);
    std::vector<std::string> scripts, styles;
    for (auto const& d : digests)
        (d.kind == DigestKind::Script ? scripts : styles).push_back(d.value);
    // Once script-src exists, browsers stop falling back to default-src for scripts, so 'self'
    // must be in it or the page's own script files would be blocked. Without digests no directive
    // is made and the fallback stays in force.
    if (!scripts.empty())
        p.add("script-src", scripts, true);
    if (!styles.empty())
        p.add("style-src", styles, true);
    return p.to_string();
}

} // namespace shell
