/*
 * Checks which NOTICE gets read, what is answered when none can be, and that the application's
 * command gives the same text. The first two tests call `read_notice` directly, with temporary
 * folders or a ready-made error, so they need no application. The last goes through command
 * dispatch and depends on the build having already written its NOTICE.
 */
#include "licenses.h"

#include "lib.h"
#include "shell/test_app.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact, including the invalid one a case needs. The stream is a
// temporary, closed when its statement ends, so the file is complete before anything reads it.
void write(fs::path const& file, std::string const& bytes)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

TEST(Licenses, TheResourceFolderComesFirstThenTheBuildFolder)
{
    test_support::TempDir tmp { "kelo-notice" };
    fs::path const res = tmp.path / "resources";
    fs::path const bld = tmp.path / "build";
    fs::create_directories(res);
    fs::create_directories(bld);

    struct Case {
        char const* name;
        std::function<void()> arrange;
        std::string expected; // the text, or the error with {R} and {B} for the two paths
        bool error;
    };
    std::string const shipped = "Shipped notices\n\n  kept as they are, trailing space and all  \n\n";
    // Where the resource entry is a folder or a dangling link, a good build copy sits beside it:
    // the expected error proves that a bad first choice is reported, not skipped. In "caf\xe9\n",
    // byte E9 opens a multi-byte sequence that the newline cannot continue.
    Case const cases[] = {
        { "both: the resource copy", [&] { write(res / "NOTICE", shipped); write(bld / "NOTICE", "build copy\n"); }, shipped, false },
        { "only the build copy", [&] { write(bld / "NOTICE", "build copy\n"); }, "build copy\n", false },
        { "an empty file", [&] { write(res / "NOTICE", ""); }, "", false },
        { "neither", [] {}, "NOTICE not found at {R} or {B}", true },
        { "a folder named NOTICE", [&] { fs::create_directories(res / "NOTICE"); write(bld / "NOTICE", "build copy\n"); },
          "{R}: Is a directory", true },
        { "not UTF-8", [&] { write(res / "NOTICE", "caf\xe9\n"); }, "{R}: stream did not contain valid UTF-8", true },
        { "a dangling link counts as there", [&] { fs::create_symlink(tmp.path / "gone", res / "NOTICE"); write(bld / "NOTICE", "x"); },
          "{R}: No such file or directory", true },
    };
    for (auto const& c : cases) {
        // The cases share both folders, so each starts by clearing the last one's entries.
        // `remove_all` also takes a folder, removes a link itself and accepts a missing path.
        fs::remove_all(res / "NOTICE");
        fs::remove_all(bld / "NOTICE");
        c.arrange();
        auto got = licenses::read_notice(res, bld);
        std::string expected = c.expected;
        // 3 is the length of either mark: "{R}: Is a directory" becomes "<tmp>/resources/NOTICE:
        // Is a directory".
        for (auto [mark, path] : { std::pair { "{R}", res / "NOTICE" }, std::pair { "{B}", bld / "NOTICE" } })
            if (auto at = expected.find(mark); at != std::string::npos)
                expected.replace(at, 3, path.string());
        ASSERT_EQ(got.has_value(), !c.error) << c.name << ": " << (got ? "" : got.error().text());
        EXPECT_EQ(got ? got.value() : got.error().text(), expected) << c.name;
    }
}

TEST(Licenses, AnUnresolvedResourceFolderIsNamedAsSuch)
{
    auto got = licenses::read_notice(base::Error("no executable path"), "/nonexistent");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "no resource dir: no executable path");
}

// The NOTICE this build wrote, through the command, from an application
// whose resource folder has none: every shipped component with its licence.
TEST(Licenses, TheCommandAnswersTheNoticeThisBuildWrote)
{
    test_support::TempDir tmp { "kelo-notice" };
    shell::TestApp app { tmp.path };
    app.set_invoke(lib::dispatch_command);
    shell::Answered a;
    app.dispatch({ "licenses", Json::object(), a.responder() }, "main", shell::PageOrigin::Local);
    ASSERT_TRUE(a.wait());
    ASSERT_EQ(a.kind, shell::Responder::Kind::Json) << a.body;
    auto text = a.value().get<std::string>();
    EXPECT_EQ(text, licenses::read_notice(tmp.path, licenses::build_notice_dir()).value());
    // The leading newline ties a name to the start of a line, and the space in "\nreact " keeps
    // "react-dom" from matching it.
    for (auto component : { "\nllama.cpp ", "\nggml (in the llama.cpp tree", "\nwhisper.cpp 1.", "\nggml (in the whisper.cpp tree",
                            "\nvendor/cpp-httplib\n", "\nreact ", "\nreact-dom ", "\nscheduler " })
        EXPECT_NE(text.find(component), std::string::npos) << component;
    EXPECT_NE(text.find("Copyright (c) Meta Platforms"), std::string::npos); // react's own licence file
    EXPECT_NE(text.find("The ggml authors"), std::string::npos);
}

} // namespace
