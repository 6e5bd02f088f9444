/*
 * Checks the base helpers for results, files, names, UTF-8 and random text through their public
 * calls. Small functions built on parse_digit exercise TRY both where its value is used and where
 * it is dropped. The file tests each work in a temporary folder of their own and compare its full
 * listing, so a leftover temporary file shows up as an unexpected name.
 */
#include "base/files.h"
#include "base/result.h"
#include "base/text.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

namespace fs = std::filesystem;

namespace {

base::Result<int> parse_digit(char c)
{
    if (c < '0' || c > '9')
        return base::Error("not a digit");
    return c - '0';
}

base::Result<int> sum_of_two(char a, char b)
{
    // TRY yields the int or leaves this function with the error: for ('3', 'x') x becomes 3, then
    // the second TRY returns and no sum is made.
    auto x = TRY(parse_digit(a));
    auto y = TRY(parse_digit(b));
    return x + y;
}

base::Result<void> both_digits(char a, char b)
{
    // The digit is dropped; only the error passes on, here from a Result<int> into a Result<void>.
    TRY(parse_digit(a));
    TRY(parse_digit(b));
    return base::ok();
}

// Lists one level only, as bare names; the set makes the comparison independent of directory
// order.
std::set<std::string> names_in(fs::path const& dir)
{
    std::set<std::string> out;
    for (auto const& e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

} // namespace

TEST(Try, UnwrapsTheValueOrReturnsTheFirstError)
{
    EXPECT_EQ(sum_of_two('3', '4').value(), 7);
    auto bad = sum_of_two('3', 'x');
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "not a digit");
    EXPECT_TRUE(both_digits('1', '2'));
    EXPECT_FALSE(both_digits('a', '2'));
}

TEST(AtomicWrite, ReplacesTheWholeFileAndLeavesNoTemporary)
{
    test_support::TempDir dir;
    auto const file = dir.path / "state.json";
    ASSERT_TRUE(base::write_file_atomically(file, "first, longer content"));
    // Shorter than the first content, so overwriting in place without truncating would leave a
    // tail and fail the comparison.
    ASSERT_TRUE(base::write_file_atomically(file, "second"));
    EXPECT_EQ(base::read_file(file).value(), "second");
    EXPECT_EQ(names_in(dir.path), std::set<std::string> { "state.json" });
}

TEST(AtomicWrite, FailureKeepsTheOldFileAndRemovesTheTemporary)
{
    test_support::TempDir dir;
    auto const file = dir.path / "state.json";
    ASSERT_TRUE(base::write_file_atomically(file, "kept"));
    // A folder in the way of the rename: the replace fails after the
    // temporary file was written.
    auto const blocked = dir.path / "blocked";
    fs::create_directories(blocked / "inside");
    auto w = base::write_file_atomically(blocked, "lost");
    ASSERT_FALSE(w);
    // The text ties the failure to the replace step; an earlier failure would leave no temporary
    // file to clean up.
    EXPECT_NE(w.error().text().find("could not replace"), std::string::npos) << w.error().text();
    EXPECT_EQ(base::read_file(file).value(), "kept");
    EXPECT_EQ(names_in(dir.path), (std::set<std::string> { "blocked", "state.json" }));
}

TEST(AtomicWrite, MissingFolderAndMissingFileAreErrors)
{
    test_support::TempDir dir;
    EXPECT_FALSE(base::write_file_atomically(dir.path / "absent" / "x", "x"));
    auto r = base::read_file(dir.path / "absent");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("could not open"), std::string::npos);
}

TEST(SingleComponent, AcceptsOnlyOneNameInAFolder)
{
    // Dots matter only as the whole name, so "a..b" passes. The explicit length 3 keeps the NUL
    // byte; without it the string would end at "a", a valid name.
    struct Case {
        std::string name;
        bool ok;
    } const cases[] = {
        { "model.gguf", true }, { ".hidden", true }, { "a..b", true }, { "", false }, { ".", false },
        { "..", false }, { "a/b", false }, { "/abs", false }, { std::string("a\0b", 3), false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(base::is_single_component(c.name), c.ok) << c.name;
}

TEST(Utf8, ValidationAgreesWithRepair)
{
    // Three valid strings, then an overlong '/', a surrogate (U+D800), a value past U+10FFFF, a
    // cut-off three-byte sequence and a stray 0xFF.
    std::string const cases[] = { "plain", "caf\xC3\xA9", "\xF0\x9F\x98\x80", "\xC0\xAF", "\xED\xA0\x80",
                                  "\xF4\x90\x80\x80", "\xE2\x82", "ok\xFF" };
    for (auto const& s : cases) {
        bool const valid = base::is_valid_utf8(s);
        // Holds both ways: repair leaves valid text untouched and must change invalid text.
        EXPECT_EQ(base::to_valid_utf8(s) == s, valid) << s;
        EXPECT_TRUE(base::is_valid_utf8(base::to_valid_utf8(s))) << s;
    }
}

TEST(RandomHex, GivesTwoDigitsPerByteAndDiffers)
{
    auto a = base::random_hex(16), b = base::random_hex(16);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a.value(), b.value());
}
