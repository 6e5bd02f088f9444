/*
 * Exercises the embedded asset table by compressing content with Brotli at run time, building a
 * table over the results and reading it back by path. Intact streams have to come back byte for
 * byte, damaged ones have to give no value, and digest lists have to come back in a fixed order.
 * The compressed vectors are declared ahead of the table that is built from them, so they are
 * destroyed after it.
 */
#include "shell/embedded.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <random>

namespace {

std::vector<unsigned char> compress(std::string_view in)
{
    // n goes in as the capacity of the buffer and comes out as the number of bytes written, which
    // is why the vector is cut to n afterwards.
    size_t n = BrotliEncoderMaxCompressedSize(in.size()) + 16;
    std::vector<unsigned char> out(n);
    EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                      reinterpret_cast<uint8_t const*>(in.data()), &n, out.data()));
    out.resize(n);
    return out;
}

std::string text_of(std::vector<unsigned char> const& v) { return {v.begin(), v.end()}; }

// Larger than the 4 KiB buffers, and not compressible to nothing.
std::string big_content()
{
    // The fixed seed and the plain remainder give the same letters on each run. A random letter
    // carries about 4.7 bits, so 300000 of them still take well over 100 KB once compressed.
    std::mt19937 rng(7);
    std::string s;
    for (int i = 0; i < 300000; ++i)
        s += static_cast<char>('a' + rng() % 26);
    return s;
}

TEST(EmbeddedTable, RoundTripsEveryEntry)
{
    std::string const page = "<!doctype html><div id=\"root\"></div>";
    std::string const script = big_content();
    // Compressing nothing still gives a non-empty Brotli stream with an end marker, so the empty
    // entry is a valid stream of zero bytes and must not be taken for a failure.
    auto p = compress(page), s = compress(script), e = compress("");
    shell::EmbeddedTable table({{"/index.html", p}, {"/assets/index-x.js", s}, {"/empty.txt", e}},
                               {{shell::DigestKind::Script, "'sha256-A'"}}, {{"/index.html", {}}});
    ASSERT_EQ(table.get("/index.html").has_value(), true);
    EXPECT_EQ(text_of(*table.get("/index.html")), page);
    EXPECT_EQ(text_of(*table.get("/assets/index-x.js")), script);
    EXPECT_EQ(text_of(*table.get("/empty.txt")), "");

    // Two gets give equal, independent buffers.
    auto a = *table.get("/assets/index-x.js");
    auto b = *table.get("/assets/index-x.js");
    // The content is lower-case letters only, so 'Z' is sure to differ from what was there.
    a[0] = 'Z';
    EXPECT_NE(a, b);
    EXPECT_EQ(text_of(b), script);

    size_t seen = 0;
    table.iterate([&](std::string_view, std::span<unsigned char const>) { ++seen; });
    EXPECT_EQ(seen, 3u);
}

TEST(EmbeddedTable, MissingCorruptAndTruncatedDataCountAsMissing)
{
    std::string const script = big_content();
    auto good = compress(script);
    // Half a stream decodes without error until the input runs out, so the end marker has to be
    // required.
    auto truncated = std::vector<unsigned char>(good.begin(), good.begin() + good.size() / 2);
    auto corrupt = good;
    for (size_t i = 0; i < corrupt.size(); i += 7)
        corrupt[i] ^= 0x5a;
    // The stream itself is whole here; only the one byte after its end makes the entry count as
    // missing.
    auto trailing = good;
    trailing.push_back(0);
    std::vector<unsigned char> junk = {'n', 'o', 't', ' ', 'b', 'r'};

    shell::EmbeddedTable table({{"/t.js", truncated}, {"/c.js", corrupt}, {"/x.js", trailing}, {"/j.js", junk}}, {}, {});
    for (auto key : {"/t.js", "/c.js", "/x.js", "/j.js", "/absent.js", "index.html", ""})
        EXPECT_FALSE(table.get(key).has_value()) << key;
}

TEST(EmbeddedTable, DigestsAreGlobalThenPerPage)
{
    using shell::Digest;
    using shell::DigestKind;
    std::vector<Digest> globals = {{DigestKind::Script, "'sha256-1'"}, {DigestKind::Script, "'sha256-2'"}};
    shell::EmbeddedTable table({}, globals,
                               {{"/index.html", {}}, {"/other.html", {{DigestKind::Script, "'sha256-inline'"}}}});
    // A page with an empty list and a path that is not listed both get exactly the globals.
    EXPECT_EQ(table.digests("/index.html"), globals);
    auto other = table.digests("/other.html");
    ASSERT_EQ(other.size(), 3u);
    EXPECT_EQ(other[2].value, "'sha256-inline'");
    EXPECT_EQ(table.digests("/assets/none.css"), globals);
}

} // namespace
