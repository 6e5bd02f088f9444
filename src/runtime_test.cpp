/*
 * Tests manifest parsing, the digest and the whole install path against real files in temporary
 * folders. make_archive builds a gzip tar in memory from a list of Entry values, manifest_for
 * describes those bytes with their true digest, and Downloaded puts them where runtime_install
 * looks for the archive. A test then installs and inspects the error text and what is left on
 * disk. The refusal tests append bad entries to good_entries, so the digest matches and the
 * failure has to come from the checks made while unpacking.
 */
#include "runtime.h"
#include "test_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace fs = std::filesystem;

namespace {

// Ends in ": ", so a test appends just the reason to get the full error text.
std::string const malformed = "runtime.json is malformed; run scripts/pack-runtime: ";

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The forms of archive entry the tests need; Fifo stands for the types that unpacking refuses
// outright.
enum class Kind { File, Dir, Symlink, Hardlink, Fifo };

// One archive member. Content is written for a File alone, and link is read for a Symlink or a
// Hardlink alone.
struct Entry {
    std::string name;
    Kind kind = Kind::File;
    std::string content;
    int mode = 0644;
    std::string link;
};

// A gzip tar made with libarchive, as a hostile or a friendly build might.
std::string make_archive(std::vector<Entry> const& entries)
{
    // libarchive is handed the address of this string and appends to it through the callback, so
    // it has to stay in place until the archive is closed.
    std::string bytes;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open(
        a, &bytes, nullptr,
        [](archive*, void* out, void const* buf, size_t n) -> la_ssize_t {
            // Returning the full count tells libarchive that the whole block was taken; a smaller
            // count would mean a partial write.
            static_cast<std::string*>(out)->append(static_cast<char const*>(buf), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (auto const& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
        case Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            // Set before the header is written, because a tar header carries the size ahead of the
            // data.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
            break;
        case Kind::Dir:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case Kind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.link.c_str());
            break;
        case Kind::Hardlink:
            // A hard link is a regular file entry that also names a link target. No size is set
            // and no data follows, as the content belongs to the target.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.link.c_str());
            break;
        case Kind::Fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        }
        archive_write_header(a, entry);
        if (e.kind == Kind::File && !e.content.empty())
            archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing flushes the end of the tar and of the gzip stream into bytes; returned earlier, the
    // string would hold a truncated archive.
    archive_write_close(a);
    archive_write_free(a);
    return bytes;
}

// The digest is taken from the bytes themselves, so the archive passes the digest check unless a
// test changes the manifest afterwards. The install reads the version, archive and sha256 fields;
// size and url are filled in but play no part in it.
runtime::Manifest manifest_for(std::string const& archive_bytes)
{
    return { "v9", "llama-v9-linux-x64.tar.gz", runtime::sha256_hex(archive_bytes), archive_bytes.size(),
        "http://127.0.0.1/api/runtime/llama-v9-linux-x64.tar.gz" };
}

// The smallest archive that installs: the engine at the top level, a library, and a relative link
// to that library of the kind unpacking accepts.
std::vector<Entry> good_entries()
{
    return {
        { "llama-server", Kind::File, "#!/bin/sh\necho engine\n", 0755, "" },
        { "libllama.so.0", Kind::File, "library", 0755, "" },
        { "libllama.so", Kind::Symlink, "", 0777, "libllama.so.0" },
    };
}

// An app-data folder with the archive downloaded into "runtime".
struct Downloaded {
    // The order of these members matters. They are initialised as declared, and each later one is
    // computed from earlier ones: manifest from bytes, then archive and install from dir and
    // manifest.
    TempDir dir;
    std::string bytes;
    runtime::Manifest manifest;
    fs::path archive;
    fs::path install;

    explicit Downloaded(std::vector<Entry> const& entries)
        : bytes(make_archive(entries))
        , manifest(manifest_for(bytes))
        , archive(dir.path / "runtime" / manifest.archive)
        , install(dir.path / "runtime" / manifest.version)
    {
        write_file(archive, bytes);
    }
};

} // namespace

TEST(RuntimeManifest, ParsesTheFiveKeysAndIgnoresOthers)
{
    // The two-character digest is accepted here because parsing requires only a string; its value
    // first counts when an archive is compared with it.
    auto m = runtime::parse_manifest(
        R"({"version":"v1","archive":"a.tar.gz","sha256":"ab","size":12,"url":"https://x/api/runtime/a.tar.gz","extra":[1]})");
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_EQ(m->version, "v1");
    EXPECT_EQ(m->archive, "a.tar.gz");
    EXPECT_EQ(m->sha256, "ab");
    EXPECT_EQ(m->size, 12u);
    EXPECT_EQ(m->url, "https://x/api/runtime/a.tar.gz");
    // The reply of runtime_manifest: the five keys in this order.
    EXPECT_EQ(runtime::to_json(*m).dump(),
              R"({"version":"v1","archive":"a.tar.gz","sha256":"ab","size":12,"url":"https://x/api/runtime/a.tar.gz"})");
}

TEST(RuntimeManifest, MalformedTextsNameTheFault)
{
    struct Case {
        std::string text;
        std::string why;
    };
    // The other four keys, all valid, for the cases where the version alone is at fault.
    std::string const ok_rest = R"("archive":"a","sha256":"s","size":1,"url":"u")";
    // In the order of the parser's checks: syntax, top-level type, presence and type of the keys,
    // then the two names that become path components. The sizes "1", -1 and 1.5 fail alike, as a
    // string, a signed number and a fraction are not unsigned integers.
    Case const cases[] = {
        { "", "not valid JSON" },
        { "{", "not valid JSON" },
        { "[1]", "not a JSON object" },
        { R"({"archive":"a","sha256":"s","size":1,"url":"u"})", "missing key \"version\"" },
        { R"({"version":1,)" + ok_rest + "}", "\"version\" is not a string" },
        { R"({"version":"v","archive":"a","sha256":"s","url":"u"})", "missing key \"size\"" },
        { R"({"version":"v","archive":"a","sha256":"s","size":"1","url":"u"})", "\"size\" is not an unsigned integer" },
        { R"({"version":"v","archive":"a","sha256":"s","size":-1,"url":"u"})", "\"size\" is not an unsigned integer" },
        { R"({"version":"v","archive":"a","sha256":"s","size":1.5,"url":"u"})", "\"size\" is not an unsigned integer" },
        { R"({"version":"v","archive":"a","sha256":null,"size":1,"url":"u"})", "\"sha256\" is not a string" },
        { R"({"version":"../up",)" + ok_rest + "}", "\"version\" is not a single file name" },
        { R"({"version":"v","archive":"sub/a","sha256":"s","size":1,"url":"u"})", "\"archive\" is not a single file name" },
    };
    for (auto const& c : cases) {
        auto m = runtime::parse_manifest(c.text);
        ASSERT_FALSE(m.has_value()) << c.text;
        EXPECT_EQ(m.error().text(), malformed + c.why) << c.text;
    }
}

TEST(RuntimeInstall, AlreadyInstalledSucceedsWithoutAnArchive)
{
    TempDir dir;
    // The digest matches nothing and no archive exists; neither matters, as the install returns as
    // soon as it finds the engine.
    runtime::Manifest m { "v9", "llama-v9.tar.gz", std::string(64, '0'), 1, "u" };
    write_file(dir.path / "runtime" / "v9" / "llama-server", "old engine");
    EXPECT_TRUE(runtime::runtime_ready(dir.path, m).value());
    auto r = runtime::runtime_install(dir.path, m);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(read_file(dir.path / "runtime" / "v9" / "llama-server"), "old engine");
}

TEST(RuntimeInstall, MissingArchiveNamesItsFullPath)
{
    TempDir dir;
    runtime::Manifest m { "v9", "llama-v9.tar.gz", std::string(64, '0'), 1, "u" };
    // A missing engine is a successful answer of false, not an error, so value() can be called.
    EXPECT_FALSE(runtime::runtime_ready(dir.path, m).value());
    auto r = runtime::runtime_install(dir.path, m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "runtime archive not found at " + (dir.path / "runtime" / "llama-v9.tar.gz").string());
}

TEST(RuntimeInstall, UnpacksWithPermissionsAndDeletesTheArchive)
{
    // The manifest's version is "v9", which makes the install folder runtime/v9 and the staging
    // folder runtime/v9.incoming.
    Downloaded d(good_entries());
    // A staging folder left by an interrupted install is cleared first.
    write_file(d.dir.path / "runtime" / "v9.incoming" / "leftover", "x");

    auto r = runtime::runtime_install(d.dir.path, d.manifest);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(runtime::runtime_ready(d.dir.path, d.manifest).value());
    EXPECT_EQ(read_file(d.install / "llama-server"), "#!/bin/sh\necho engine\n");
    // The mask keeps the permission bits and the special bits out of each other's way: 0755 must
    // come through exactly as the archive stores it.
    EXPECT_EQ(fs::status(d.install / "llama-server").permissions() & fs::perms::all, fs::perms(0755));
    // Reads the link itself, showing that it was unpacked as a link with its relative target and
    // not as a copy of the library.
    EXPECT_EQ(fs::read_symlink(d.install / "libllama.so"), "libllama.so.0");
    // The staging folder is renamed into place as a whole, so a file left over in it would have
    // turned up here.
    EXPECT_FALSE(fs::exists(d.install / "leftover"));
    EXPECT_FALSE(fs::exists(d.dir.path / "runtime" / "v9.incoming"));
    EXPECT_FALSE(fs::exists(d.archive));
}

TEST(RuntimeInstall, DigestMismatchDeletesTheArchiveAndNamesBothDigests)
{
    Downloaded d(good_entries());
    // Kept before the manifest's digest is overwritten, as the error has to name the real one too.
    auto const actual = d.manifest.sha256;
    d.manifest.sha256 = std::string(64, 'a');
    auto r = runtime::runtime_install(d.dir.path, d.manifest);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "runtime archive is corrupt (expected " + d.manifest.sha256 + ", got " + actual + ")");
    EXPECT_FALSE(fs::exists(d.archive));
    // The digest is compared before any folder is made, so a mismatch leaves no install folder
    // behind.
    EXPECT_FALSE(fs::exists(d.install));
}

TEST(RuntimeInstall, ArchiveWithoutEngineLeavesTheEarlierInstall)
{
    // The engine must sit at the top of the archive; one under bin/ does not count.
    Downloaded d({ { "bin/llama-server", Kind::File, "nested, not at the top", 0755, "" } });
    write_file(d.install / "llama-server", "earlier engine");
    // Called directly because runtime_install would return success at once on finding the earlier
    // engine, and never open the archive.
    auto r = runtime::install_archive(d.archive, d.manifest.sha256, d.install);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "runtime archive did not contain llama-server");
    // The earlier install is removed only after the staging folder has been found to hold an
    // engine, so this failure leaves it untouched.
    EXPECT_EQ(read_file(d.install / "llama-server"), "earlier engine");
    EXPECT_FALSE(fs::exists(d.dir.path / "runtime" / "v9.incoming"));
    EXPECT_TRUE(fs::exists(d.archive));
}

TEST(RuntimeInstall, CorruptArchiveWithMatchingDigestFailsAndInstallsNothing)
{
    TempDir dir;
    std::string const junk = "this is not a gzip stream";
    // The digest is that of the junk itself, which takes the install past the digest check and
    // into the archive reader.
    auto m = manifest_for(junk);
    write_file(dir.path / "runtime" / m.archive, junk);
    auto r = runtime::runtime_install(dir.path, m);
    ASSERT_FALSE(r.has_value());
    // The wording comes from libarchive, so the test asks only that there is some.
    EXPECT_FALSE(r.error().text().empty());
    EXPECT_FALSE(fs::exists(dir.path / "runtime" / m.version));
    // Unlike a digest mismatch, a failure to unpack keeps the archive.
    EXPECT_TRUE(fs::exists(dir.path / "runtime" / m.archive));
}

TEST(RuntimeInstall, HostileEntriesAreRefusedAndNothingLandsOutside)
{
    // The entry to refuse and the name the error must give. For a link that is the link's own
    // name, not its target.
    struct Case {
        std::string label;
        Entry entry;
        std::string refused;
    };
    // The first three fail on their path, the two symbolic links and the hard link on their
    // target, and the fifo on its type.
    Case const cases[] = {
        { "dot-dot", { "../escaped", Kind::File, "x", 0644, "" }, "../escaped" },
        { "dot-dot inside", { "lib/../../escaped", Kind::File, "x", 0644, "" }, "lib/../../escaped" },
        { "absolute", { "/tmp/kelo-escaped-absolute", Kind::File, "x", 0644, "" }, "/tmp/kelo-escaped-absolute" },
        { "symlink up", { "out", Kind::Symlink, "", 0777, "../../.." }, "out" },
        { "symlink absolute", { "out", Kind::Symlink, "", 0777, "/etc" }, "out" },
        { "hardlink up", { "hard", Kind::Hardlink, "", 0644, "../escaped" }, "hard" },
        { "fifo", { "pipe", Kind::Fifo, "", 0644, "" }, "pipe" },
    };
    for (auto const& c : cases) {
        auto entries = good_entries();
        // Placed after the good entries, so files are already in the staging folder when the
        // refusal comes and its removal is really tested.
        entries.push_back(c.entry);
        // A file written through the link, had the link been made.
        entries.push_back({ "out/escaped", Kind::File, "x", 0644, "" });
        Downloaded d(entries);
        auto r = runtime::runtime_install(d.dir.path, d.manifest);
        ASSERT_FALSE(r.has_value()) << c.label;
        EXPECT_EQ(r.error().text(), "runtime archive has an unsafe entry: " + c.refused) << c.label;
        EXPECT_FALSE(fs::exists(d.install)) << c.label;
        EXPECT_FALSE(fs::exists(d.dir.path / "runtime" / "v9.incoming")) << c.label;
        // Seen from runtime/v9.incoming, both "../escaped" and "lib/../../escaped" would come out
        // at runtime/escaped.
        EXPECT_FALSE(fs::exists(d.dir.path / "runtime" / "escaped")) << c.label;
        EXPECT_FALSE(fs::exists(d.dir.path / "escaped")) << c.label;
        EXPECT_FALSE(fs::exists("/tmp/kelo-escaped-absolute")) << c.label;
    }
}

TEST(RuntimeInstall, SetuidAndSetgidBitsAreDropped)
{
    // 06755 is setuid (04000) and setgid (02000) on top of 0755, and 01777 is the sticky bit on
    // top of 0777. Unpacking masks each mode with 0777, which leaves 0755 and 0777.
    Downloaded d({
        { "llama-server", Kind::File, "engine", 06755, "" },
        { "tool", Kind::File, "tool", 01777, "" },
    });
    auto r = runtime::runtime_install(d.dir.path, d.manifest);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    struct stat st {};
    ASSERT_EQ(::stat((d.install / "llama-server").c_str(), &st), 0);
    // The mask 07777 takes in the special bits as well, so a surviving setuid bit would make this
    // 04755 and fail.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((d.install / "tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u);
}

TEST(RuntimeInstall, ConcurrentInstallsAllSucceedOnce)
{
    // One archive for four installs. Whichever thread takes the lock first unpacks and deletes it;
    // the others then find the engine and succeed. Were that check made before the lock, a waiting
    // thread would go on to look for an archive that is gone.
    Downloaded d(good_entries());
    std::vector<std::thread> threads;
    // Sized up front, with one slot for each thread, so the threads write to separate strings and
    // the vector never reallocates under them.
    std::vector<std::string> errors(4);
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value, since the loop changes i while earlier threads still
        // run.
        threads.emplace_back([&, i] {
            auto r = runtime::runtime_install(d.dir.path, d.manifest);
            if (!r)
                errors[i] = r.error().text();
        });
    }
    // The slots may be read, and d may go out of scope, only once the threads have ended.
    for (auto& t : threads)
        t.join();
    for (auto const& e : errors)
        EXPECT_EQ(e, "");
    EXPECT_EQ(read_file(d.install / "llama-server"), "#!/bin/sh\necho engine\n");
}

TEST(RuntimeDigest, KnownVector)
{
    // The well-known SHA-256 test vector for "abc"; it also pins the output to lower-case digits.
    EXPECT_EQ(runtime::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RuntimeInstall, LinkTricksThatEscapeThroughOtherLinksAreRefused)
{
    struct Case {
        std::string label;
        // Added after the good entries, in this order; in the first two cases the earlier entry is
        // harmless alone and sets up the one refused.
        std::vector<Entry> extra;
        std::string refused;
    };
    // In the second case "d" is accepted, as "sub" stays inside, and "d/x" is refused for having a
    // link as its parent. The third repeats a name that good_entries already holds. The fourth
    // links to a file that the archive has not made.
    Case const cases[] = {
        // "a" is the staging folder itself, so "a/.." would be its parent.
        { "up through a link", { { "a", Kind::Symlink, "", 0777, "." }, { "b", Kind::Symlink, "", 0777, "a/.." } }, "b" },
        // Writing below a link would follow it wherever it points.
        { "write below a link", { { "d", Kind::Symlink, "", 0777, "sub" }, { "d/x", Kind::File, "x", 0644, "" } }, "d/x" },
        { "duplicate replaces", { { "llama-server", Kind::Symlink, "", 0777, "libllama.so.0" } }, "llama-server" },
        { "hardlink to unknown", { { "h", Kind::Hardlink, "", 0644, "nowhere" } }, "h" },
    };
    for (auto const& c : cases) {
        auto entries = good_entries();
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        Downloaded d(entries);
        auto r = runtime::runtime_install(d.dir.path, d.manifest);
        ASSERT_FALSE(r.has_value()) << c.label;
        // Naming the entry shows which one was stopped: "b" and "d/x" mean that the links before
        // them were let through.
        EXPECT_EQ(r.error().text(), "runtime archive has an unsafe entry: " + c.refused) << c.label;
        EXPECT_FALSE(fs::exists(d.install)) << c.label;
    }
}
