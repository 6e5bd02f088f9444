/*
 * Tests the reading of dropped files at three levels: the megabyte figure alone, read_dropped_file
 * on real files in a temporary folder, and the command sent through the dispatcher. The fixture's
 * read helper records a path as dropped before reading it, so those cases get past the drop check
 * and reach the later ones. The test of a path that was never dropped therefore calls
 * read_dropped_file directly.
 */
#include "documents.h"

#include "lib.h"
#include "shell/test_app.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;

void write_bytes(fs::path const& p, std::string const& bytes)
{
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(p, std::ios::binary) << bytes;
}

TEST(DroppedFile, MegabyteFiguresRoundToTheEvenTenth)
{
    struct Case {
        std::uint64_t bytes;
        char const* shown;
    };
    // 105119744 bytes are exactly 100.25 MiB: 1002 tenths with half a tenth left over, and 1002 is
    // even, so it stays. UINT64_MAX times ten does not fit in 64 bits, and its fraction rounds up
    // into the whole number, 2^44.
    Case const cases[] = {
        { 104857601, "100.0" },
        { 157286400, "150.0" },
        { 105119744, "100.2" }, // 100.25: a tie, to the even digit
        { 105224601, "100.3" }, // just past the tie
        { 104962458, "100.1" }, // 100.15 and a bit: up
        { 0, "0.0" },
        { UINT64_MAX, "17592186044416.0" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(documents::megabytes(c.bytes), c.shown) << c.bytes;
}

struct ReadDropped : ::testing::Test {
    test_support::TempDir tmp { "kelo-dropped" };
    shell::DroppedFiles dropped;
    std::string path(std::string const& name) { return (tmp.path / name).string(); }
    base::Result<std::vector<unsigned char>> read(std::string const& p, std::uint64_t max)
    {
        dropped.record({ p });
        return documents::read_dropped_file(dropped, p, max);
    }
};

TEST_F(ReadDropped, ReadsRegularFilesUpToTheLimitAndRefusesTheRest)
{
    // The length is given because the data starts with a NUL, where a plain C string would end.
    std::string binary("\0\xff\r\n\x80" "PK", 7);
    write_bytes(tmp.path / "bin.dat", binary);
    write_bytes(tmp.path / "ten.txt", std::string(10, 'x'));
    // A folder with a text file's name shows that the type comes from fstat and not from the
    // suffix.
    fs::create_directory(tmp.path / "notes.txt");
    ::mkfifo(path("pipe.txt").c_str(), 0600);
    fs::create_symlink(tmp.path / "ten.txt", tmp.path / "link.txt");
    fs::create_symlink(tmp.path / "gone.txt", tmp.path / "dangling.txt");
    // The byte E9 followed by a dot is not valid UTF-8, so the size message falls back from the
    // last component to the whole path.
    std::string bad_name = path("caf\xe9.txt");
    write_bytes(bad_name, std::string(10, 'y'));

    struct Case {
        std::string path;
        std::uint64_t max;
        std::string bytes; // expected reply, or
        std::string error; // expected error text
    };
    // The ten-byte file passes at a limit of 10 and is refused at 9, where its size rounds to 0.0
    // MB. /proc/self/mem reports itself as a regular file of size 0, so it passes the type and
    // size checks and fails at the read itself.
    std::vector<Case> const cases = {
        { path("bin.dat"), 100, binary, "" },
        { path("ten.txt"), 10, std::string(10, 'x'), "" },
        { path("link.txt"), 10, std::string(10, 'x'), "" },
        { path("ten.txt"), 9, "", "ten.txt is 0.0 MB, which is larger than this app will read." },
        { bad_name, 9, "", bad_name + " is 0.0 MB, which is larger than this app will read." },
        { path("notes.txt"), 100, "", path("notes.txt") + " is not a file." },
        { path("pipe.txt"), 100, "", path("pipe.txt") + " is not a file." },
        { path("missing.txt"), 100, "", "Could not open " + path("missing.txt") + ": No such file or directory (os error 2)" },
        { path("dangling.txt"), 100, "", "Could not open " + path("dangling.txt") + ": No such file or directory (os error 2)" },
        // A regular file whose read fails.
        { "/proc/self/mem", 100, "", "Could not read /proc/self/mem: Input/output error (os error 5)" },
    };
    for (auto const& c : cases) {
        auto r = read(c.path, c.max);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().text();
            EXPECT_EQ(std::string(r.value().begin(), r.value().end()), c.bytes) << c.path;
        } else {
            ASSERT_FALSE(r.has_value()) << c.path;
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

TEST_F(ReadDropped, APathNeverDroppedIsNotRead)
{
    write_bytes(tmp.path / "secret.txt", "key");
    auto r = documents::read_dropped_file(dropped, path("secret.txt"), 100);
    // The file exists and is far below the limit, so the missing drop record is what refuses it.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Could not open " + path("secret.txt") + ": it was not dropped onto this window");
}

TEST_F(ReadDropped, TheCommandChecksItsArgumentsBeforeAnyFileAndAnswersRawBytes)
{
    shell::TestApp app { tmp.path };
    // The test keeps its own pointer to the registered state, so the drop it records below is
    // visible to the command.
    auto state = std::make_shared<shell::DroppedFiles>();
    app.add_state(state);
    app.set_invoke(lib::dispatch_command);
    write_bytes(tmp.path / "a.txt", std::string("\0a", 2));
    state->record({ path("a.txt") });
    auto call = [&](Json args) {
        shell::Answered a;
        app.dispatch({ "read_dropped_file", std::move(args), a.responder() }, "main", shell::PageOrigin::Local);
        EXPECT_TRUE(a.wait());
        return std::pair(a.kind, a.kind == shell::Responder::Kind::Bytes ? a.body : a.value().dump());
    };
    auto [kind, body] = call({ { "path", path("a.txt") }, { "maxBytes", 104857600 } });
    EXPECT_EQ(kind, shell::Responder::Kind::Bytes);
    EXPECT_EQ(body, std::string("\0a", 2));
    // The cases are a missing path, a missing limit, a negative limit and a path that is a number.
    // The path used is one that was dropped and can be read, so the refusal comes from the
    // arguments.
    for (Json args : { Json { { "maxBytes", 10 } }, Json { { "path", path("a.txt") } },
                       Json { { "path", path("a.txt") }, { "maxBytes", -1 } }, Json { { "path", 3 }, { "maxBytes", 10 } } }) {
        auto [k, text] = call(args);
        EXPECT_EQ(k, shell::Responder::Kind::Error) << args.dump();
        EXPECT_NE(text.find("read_dropped_file"), std::string::npos) << text;
    }
}

} // namespace
