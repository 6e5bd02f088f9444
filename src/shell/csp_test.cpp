/*
 * Checks the policy merge on small literal policies, then the contexts built from the compiled-in
 * configuration and permission texts. The context tests pin real configured values, so a change to
 * the configuration must be matched here. The last test feeds build_context damaged texts and
 * looks for a telling fragment in the error.
 */
#include "shell/csp.h"
#include "shell/compiled_texts.h"
#include "shell/context.h"

#include <gtest/gtest.h>

namespace {

using shell::Digest;
using shell::DigestKind;

// Runs policy_for_page on a table of policies and compares the whole text, so the order of
// directives and sources and the spacing between them count as well.
TEST(Csp, MergeAddsDigestsToTheRightDirective)
{
    struct Case {
        char const* configured;
        std::vector<Digest> digests;
        char const* expected;
    };
    Digest const s1 { DigestKind::Script, "'sha256-AAA='" };
    Digest const s2 { DigestKind::Script, "'sha256-BBB='" };
    Digest const st { DigestKind::Style, "'sha256-CCC='" };
    Case const cases[] = {
        // No script directive: one is made, 'self' first.
        { "default-src 'self'; img-src 'self' data:", { s1, s2 },
          "default-src 'self'; img-src 'self' data:; script-src 'self' 'sha256-AAA=' 'sha256-BBB='" },
        // An existing directive without 'self' gets it in front.
        { "script-src https://x.example", { s1 }, "script-src 'self' https://x.example 'sha256-AAA='" },
        // An existing directive with 'self' keeps its order.
        { "script-src https://x.example 'self'", { s1 }, "script-src https://x.example 'self' 'sha256-AAA='" },
        // Style digests go to style-src only.
        { "style-src 'self' 'unsafe-inline'", { st }, "style-src 'self' 'unsafe-inline' 'sha256-CCC='" },
        // No digests: the policy is unchanged (blank runs normalised).
        { "default-src  'self' ;  connect-src 'self'", {}, "default-src 'self'; connect-src 'self'" },
        { "", { s1 }, "script-src 'self' 'sha256-AAA='" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(shell::policy_for_page(c.configured, c.digests), c.expected) << c.configured;
}

TEST(Csp, ConfiguredPolicyHasItsFourDirectivesInOrder)
{
    // Both service sets must satisfy the same checks, as they differ in addresses but share one
    // list of directives.
    for (auto kind : { "release", "local" }) {
        auto ctx = shell::build_context(compiled::config_json, compiled::permissions_json, kind, {});
        ASSERT_TRUE(ctx.has_value()) << ctx.error().text();
        auto policy = shell::Policy::parse(ctx->csp);
        // Parsing and rewriting must change nothing, which ties the separators that build_context
        // writes to those of Policy::to_string.
        EXPECT_EQ(policy.to_string(), ctx->csp) << "already normal form";
        auto const* connect = policy.sources("connect-src");
        ASSERT_NE(connect, nullptr);
        EXPECT_EQ((*connect)[0], "'self'");
        // Loopback connections are allowed by number on any port, and the next check makes sure
        // the http name form is not allowed as well.
        EXPECT_NE(std::find(connect->begin(), connect->end(), "http://127.0.0.1:*"), connect->end());
        EXPECT_EQ(std::find(connect->begin(), connect->end(), "http://localhost:*"), connect->end());
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(ctx->csp.rfind("default-src 'self'; connect-src ", 0), 0u) << ctx->csp;
        EXPECT_NE(ctx->csp.find("; img-src 'self' data:; style-src 'self' 'unsafe-inline'"), std::string::npos);
        // The configuration has no script-src of its own, so the part below sees policy_for_page
        // create one.
        EXPECT_EQ(policy.sources("script-src"), nullptr);

        // The served page adds exactly the given digests after 'self'.
        std::vector<Digest> four(4, Digest { DigestKind::Script, "'sha256-x'" });
        auto served = shell::Policy::parse(shell::policy_for_page(ctx->csp, four));
        ASSERT_NE(served.sources("script-src"), nullptr);
        // 'self' plus four digests makes five. The digests are identical, so this also shows that
        // add keeps duplicates.
        EXPECT_EQ(served.sources("script-src")->size(), 5u);
    }
}

// The release build's policy, source by source: the product's API service,
// the hub, any subdomain of the hub's short domain and its large-file host,
// all over HTTPS, besides the app's own scheme and the loopback engine.
TEST(Csp, ReleasePolicyPinsItsSources)
{
    auto ctx = shell::build_context(compiled::config_json, compiled::permissions_json, "release", {});
    ASSERT_TRUE(ctx.has_value()) << ctx.error().text();
    // Comparing the full text means that an extra source, a lost one or a changed order fails the
    // test.
    EXPECT_EQ(ctx->csp,
              "default-src 'self'; "
              "connect-src 'self' kelo://localhost http://127.0.0.1:* https://api.trykelo.ai https://huggingface.co "
              "https://*.hf.co https://cdn-lfs.huggingface.co; "
              "img-src 'self' data:; style-src 'self' 'unsafe-inline'");
}

// Reads the identity, version and window size through the built context, so the values have passed
// through the JSON lookups and the version parser.
TEST(Context, CarriesTheConfiguredIdentityAndWindow)
{
    auto ctx = shell::build_context(compiled::config_json, compiled::permissions_json, "release", {});
    ASSERT_TRUE(ctx.has_value()) << ctx.error().text();
    EXPECT_EQ(ctx->identifier, "ai.trykelo.desktop");
    EXPECT_EQ(ctx->version.major, 0);
    EXPECT_EQ(ctx->version.minor, 1);
    EXPECT_EQ(ctx->version.patch, 2);
    EXPECT_EQ(ctx->description, "Kelo \u2014 a private assistant that runs on your own machine");
    EXPECT_EQ(ctx->window.label, "main");
    EXPECT_EQ(ctx->window.width, 1100);
    EXPECT_EQ(ctx->window.height, 760);
    EXPECT_EQ(ctx->window.min_width, 720);
    EXPECT_EQ(ctx->window.min_height, 520);
    // Checks the length only, which notices a missing or cut-off key but not a different one of
    // the same size.
    EXPECT_EQ(ctx->update_pubkey.size(), 152u);
    ASSERT_EQ(ctx->update_endpoints.size(), 1u);
    // Comparing with the site address shows that the placeholder was expanded. The https check
    // after it would fail if that address were empty.
    EXPECT_EQ(ctx->update_endpoints[0], ctx->services.site + "/api/updates");
    EXPECT_EQ(ctx->update_endpoints[0].rfind("https://", 0), 0u);
    EXPECT_EQ(ctx->publisher, "Kelo Labs");
    EXPECT_EQ(ctx->copyright_year, "2026");
}

// Each bad text is meant to stop build_context at a particular step, so what precedes that step
// has to be valid.
TEST(Context, MalformedTextsAreErrors)
{
    struct Case {
        char const* config;
        char const* fragment;
    };
    // The rows get further one by one: no JSON, JSON that is not an object, then an object whose
    // first required text is present, so the error names the second.
    Case const cases[] = {
        { "not json", "could not parse config/kelo.json" },
        { "[]", "could not parse config/kelo.json" },
        { R"({"productName":"K"})", "mainBinaryName" },
    };
    for (auto const& c : cases) {
        auto ctx = shell::build_context(c.config, compiled::permissions_json, "release", {});
        ASSERT_FALSE(ctx.has_value()) << c.config;
        EXPECT_NE(ctx.error().text().find(c.fragment), std::string::npos) << ctx.error().text();
    }
    // Starts from the real configuration, so the version is the only thing wrong. "0.1" yields two
    // numbers where three are needed.
    auto bad_version = Json::parse(compiled::config_json);
    bad_version["version"] = "0.1";
    auto r = shell::build_context(bad_version.dump(), compiled::permissions_json, "release", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find("not a semantic version"), std::string::npos);
    // The configuration is sound here, so the run reaches the permission parser, and the expected
    // words come from its error.
    auto bad_perms = shell::build_context(compiled::config_json, "{", "release", {});
    ASSERT_FALSE(bad_perms.has_value());
    EXPECT_NE(bad_perms.error().text().find("permission file"), std::string::npos);
}

} // namespace
