// The content security policy as an ordered map of directives, and the merge
// that adds a page's script and style digests to it when the page is served.
#pragma once

#include "shell/embedded.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

class Policy {
public:
    // "a b c; d e" -> {a: [b, c], d: [e]}. Empty directives are dropped.
    static Policy parse(std::string_view text);

    // Directives joined by "; ", sources by single blanks.
    std::string to_string() const;

    std::vector<std::string> const* sources(std::string_view directive) const;

    // Appends sources to a directive, creating it when missing; with
    // ensure_self, "'self'" is put first when the directive lacks it.
    void add(std::string_view directive, std::vector<std::string> const& sources, bool ensure_self);

private:
    std::vector<std::pair<std::string, std::vector<std::string>>> m_directives;
};

// The policy of an HTML response: the configured policy with the page's
// script digests in "script-src" and its style digests in "style-src".
std::string policy_for_page(std::string_view configured, std::vector<Digest> const& digests);

} // namespace shell
