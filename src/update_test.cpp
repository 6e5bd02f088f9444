/*
 * Exercises the updater on real files: archives are built with tar, signed with the minisign
 * command and installed into temporary folders, so both tools must be on the PATH. The helpers
 * stack up: one lays out an installed copy, one packs such a copy, and the signer signs the
 * result. The first tests pass text and signatures straight to the parsing and checking functions;
 * the next install from memory, in forked children where another user or a kill is needed; the
 * last fetch from a local server. What an install did is read back from the folder's
 * resources/version file.
 */
#include "update.h"

#include "test_support.h"
#include "../tests/standin/standin.h"

#include "base/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

// Creates missing parent folders and replaces earlier content. Group and others can read the
// result, which the test that installs as another user relies on.
void write(fs::path const& path, std::string const& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    // Replaces the mode instead of adding to it, so the umask has no say: the default gives 0644,
    // owner_all gives 0744.
    fs::permissions(path, perms | fs::perms::group_read | fs::perms::others_read);
}

// An unreadable file comes back as a marker text, so a comparison fails and shows it in its
// message.
std::string read(fs::path const& path)
{
    auto r = base::read_file(path);
    return r ? r.value() : std::string("<unreadable>");
}

// ASSERT_EQ leaves only this function, which has to return void for it; the caller carries on with
// the failure recorded. Callers put paths in single quotes, so a path may not contain one.
void run(std::string const& command)
{
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// Packs three bytes into 24 bits and writes them as four 6-bit digits. The single byte "a" (0x61)
// gives n = 0x610000, digits 24 and 16, so "YQ", and two "=" stand for the missing bytes.
std::string base64(std::string const& bytes)
{
    static char const table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Without the cast a byte of 0x80 or more would be sign-extended where char is signed and
        // would spill ones over the neighbouring bits.
        uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            n |= static_cast<unsigned char>(bytes[i + 2]);
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? table[n & 63] : '=';
    }
    return out;
}

// A throwaway minisign key pair made by the real tool, and signatures with it.
struct Signer {
    fs::path dir;
    explicit Signer(fs::path d) : dir(std::move(d))
    {
        fs::create_directories(dir);
        // -W leaves the secret key without a password, so neither this command nor the later
        // signing stops at a prompt; -f overwrites an earlier pair.
        run("minisign -G -W -f -p '" + pub().string() + "' -s '" + sec().string() + "'");
    }
    fs::path pub() const { return dir / "key.pub"; }
    fs::path sec() const { return dir / "key.sec"; }
    // The configuration's form: the base64 of the key file.
    std::string config_key() const { return base64(read(pub())); }
    // The signature file is named after the signed file and written into the key's folder, so
    // signing the same file again replaces it; callers use the returned text. `trusted` becomes
    // the signed comment, and `legacy` asks for the form over the file itself.
    std::string sign(fs::path const& file, std::string const& trusted, bool legacy = false) const
    {
        auto sig = dir / (file.filename().string() + ".minisig");
        run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + sec().string() + "' -m '" + file.string()
            + "' -x '" + sig.string() + "' -t '" + trusted + "'");
        return read(sig);
    }
};

// An installed copy: the program, the marker and a file naming its version.
void make_copy(fs::path const& folder, std::string const& version)
{
    // The program's text and the version file both carry the version, so a folder mixed from two
    // copies shows up as a disagreement between them.
    write(folder / "kelo", "#!/bin/sh\necho " + version + "\n", fs::perms::owner_all);
    write(folder / update::install_marker, "ai.trykelo.desktop\n");
    write(folder / "resources" / "version", version);
}

// The gzip tar of a copy of `version`, as a release carries it.
std::string make_archive(fs::path const& work, std::string const& version)
{
    // The tree is a folder of its own in `work`, and "-C tree ." packs its content with no
    // enclosing folder name. The archive stays in `work` as well, besides being returned as bytes.
    auto tree = work / ("tree-" + version);
    make_copy(tree, version);
    auto archive = work / ("kelo-" + version + ".tar.gz");
    [&] { run("tar -czf '" + archive.string() + "' -C '" + tree.string() + "' ."); }();
    return read(archive);
}

} // namespace

// Compares each pair in both orders, so an ordering that is right one way only is caught. The
// expected values are exactly -1, 0 and 1, stricter than the header, which promises just the sign.
TEST(UpdateVersion, ComparesBySemanticPrecedence)
{
    struct Case {
        char const* a;
        char const* b;
        int expected;
    };
    // The less obvious rows: 10 is above 9 because parts compare as numbers, also inside a
    // pre-release; a numeric identifier sorts below a word; with an equal start, the longer
    // pre-release is the higher one.
    Case const cases[] = {
        { "0.1.2", "0.1.2", 0 },
        { "0.1.3", "0.1.2", 1 },
        { "0.2.0", "0.1.9", 1 },
        { "0.1.10", "0.1.9", 1 },
        { "1.0.0", "0.99.99", 1 },
        { "v0.1.3", "0.1.3", 0 },
        { "0.1.3+build.5", "0.1.3", 0 },
        { "0.1.3-beta", "0.1.3", -1 },
        { "0.1.3-beta.2", "0.1.3-beta.10", -1 },
        { "0.1.3-1", "0.1.3-alpha", -1 },
        { "0.1.3-alpha", "0.1.3-alpha.1", -1 },
    };
    for (auto const& c : cases) {
        auto a = update::parse_version(c.a);
        auto b = update::parse_version(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(update::compare(a.value(), b.value()), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(update::compare(b.value(), a.value()), -c.expected) << c.b << " vs " << c.a;
    }
    // Besides wrong part counts and letters, this covers a leading zero, an empty part and a
    // hyphen with no pre-release after it.
    for (char const* bad : { "", "1", "1.2", "1.2.3.4", "01.2.3", "1.x.3", "1.2.3-", "a.b.c", "1..3" })
        EXPECT_FALSE(update::parse_version(bad)) << bad;
}

TEST(UpdateManifest, FindsANewerReleaseOnly)
{
    // `extra` is spliced in between the version and the platforms, so a non-empty one must end
    // with its own comma.
    auto manifest = [](std::string version, std::string extra = "") {
        return R"({"version":")" + version + R"(",)" + extra
            + R"("platforms":{"linux-x86_64":{"url":"https://x/k.tar.gz","signature":")" + base64("sig text") + R"("}}})";
    };
    auto newer = update::newer_release(manifest("0.1.3", R"("notes":"**Faster** replies",)"), "0.1.2");
    ASSERT_TRUE(newer) << newer.error().text();
    ASSERT_TRUE(newer->has_value());
    EXPECT_EQ(newer.value()->version, "0.1.3");
    EXPECT_EQ(newer.value()->notes, "**Faster** replies");
    EXPECT_EQ(newer.value()->url, "https://x/k.tar.gz");
    EXPECT_EQ(newer.value()->signature, "sig text");

    // The same version, an older one, and a pre-release of the current one. The last is measured
    // against 0.1.3, since against 0.1.2 it would count as newer. None of them is an error: the
    // result succeeds and holds no release.
    for (auto const* v : { "0.1.2", "0.1.1", "0.1.3-rc.1" }) {
        auto none = update::newer_release(manifest(v), v == std::string("0.1.3-rc.1") ? "0.1.3" : "0.1.2");
        ASSERT_TRUE(none) << none.error().text();
        EXPECT_FALSE(none->has_value()) << v;
    }
    // A null for the notes is read as empty notes and does not make the manifest malformed.
    auto without_notes = update::newer_release(manifest("0.2.0", R"("notes":null,)"), "0.1.2");
    ASSERT_TRUE(without_notes && without_notes->has_value());
    EXPECT_EQ(without_notes.value()->notes, "");

    struct Bad {
        std::string json;
        std::string error;
    };
    // The rows go step by step deeper into the manifest: no object, no version, a bad version, no
    // entry for the platform, no url, a bad signature. The texts are compared whole, so rewording
    // a message means changing it here too.
    Bad const bad[] = {
        { "<html>", "the update manifest is not a JSON object" },
        { R"({"platforms":{}})", "the update manifest has no version" },
        { R"({"version":"soon","platforms":{}})", "the update manifest's version \"soon\" is not a version number" },
        { R"({"version":"0.2.0","platforms":{"darwin-aarch64":{}}})", "the update manifest has no release for linux-x86_64" },
        { R"({"version":"0.2.0","platforms":{"linux-x86_64":{"signature":"YQ=="}}})",
            "the update manifest's release for linux-x86_64 has no url" },
        { R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x","signature":"%%"}}})",
            "the update manifest's signature is not base64" },
    };
    for (auto const& b : bad) {
        auto r = update::newer_release(b.json, "0.1.2");
        ASSERT_FALSE(r) << b.json;
        EXPECT_EQ(r.error().text(), b.error) << b.json;
    }
}

// Signatures made by the real minisign tool, checked by ours.
TEST(UpdateSignature, AcceptsOnlyAGoodPrehashedSignatureOfTheKey)
{
    TempDir tmp;
    Signer signer(tmp.path / "keys");
    Signer other(tmp.path / "other");
    auto file = tmp.path / "kelo-0.1.3.tar.gz";
    // make_archive has already put the archive at this very path. Its bytes are read before the
    // file is opened for writing, so the content stays the same.
    write(file, make_archive(tmp.path, "0.1.3"));
    std::string const archive = read(file);

    // The key is parsed from the base64 of the whole key file here and from the file's plain text
    // below; both must give the same 32 bytes.
    auto key = update::parse_public_key(signer.config_key());
    ASSERT_TRUE(key) << key.error().text();
    // The key file's own text and its bare base64 line name the same key.
    auto from_file = update::parse_public_key(read(signer.pub()));
    ASSERT_TRUE(from_file);
    EXPECT_EQ(from_file->key, key->key);

    struct Case {
        char const* name;
        // A function, so the signing tool runs when the loop reaches the case and not while the
        // table is built.
        std::function<std::string()> signature;
        std::string message;
        std::string error; // empty: accepted
    };
    // Swaps the trusted comment's line and leaves both signatures alone. The search starts with
    // the line break because "untrusted comment: " contains the same words; the + 1 then steps
    // onto the line itself.
    auto with_trusted = [&](std::string sig, std::string comment) {
        auto at = sig.find("\ntrusted comment: ") + 1;
        auto end = sig.find('\n', at);
        return sig.replace(at, end - at, "trusted comment: " + comment);
    };
    std::string flipped = archive;
    // Inverts one byte in the middle. The length stays the same, so only the hash of the content
    // can tell the difference.
    flipped[flipped.size() / 2] = static_cast<char>(~flipped[flipped.size() / 2]);
    // Each refused row breaks one thing. With the altered comment the archive still matches its
    // signature and only the global signature fails; the legacy row is a genuine signature by the
    // right key and is refused for its form alone.
    Case const cases[] = {
        { "good", [&] { return signer.sign(file, "kelo 0.1.3"); }, archive, "" },
        { "another key", [&] { return other.sign(file, "kelo 0.1.3"); }, archive, "the update was signed with another key" },
        { "altered archive", [&] { return signer.sign(file, "kelo 0.1.3"); }, flipped, "the update's signature does not match its archive" },
        { "altered trusted comment", [&] { return with_trusted(signer.sign(file, "kelo 0.1.3"), "kelo 9.9.9"); }, archive,
            "the update's trusted comment does not match its signature" },
        { "legacy", [&] { return signer.sign(file, "kelo 0.1.3", true); }, archive,
            "the update's signature is of the legacy kind that signs the file itself; only prehashed signatures are accepted" },
    };
    for (auto const& c : cases) {
        auto sig = update::parse_signature(c.signature());
        // Parsing must succeed in every case, also the refused ones, so that the refusal is known
        // to come from verify.
        ASSERT_TRUE(sig) << c.name << ": " << sig.error().text();
        auto r = update::verify(key.value(), sig.value(), c.message);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().text();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.name << ": " << r.error().text();
        }
    }
    // The middle text has the layout of a key file, but its four base64 characters carry at most
    // three bytes, where a key id and key need 40.
    for (char const* bad : { "", "untrusted comment: x\nRWQ=\n", "not a key" })
        EXPECT_FALSE(update::parse_public_key(bad)) << bad;
    EXPECT_FALSE(update::parse_signature("untrusted comment: x\nabc\ntrusted comment: y\nzzz\n"));
}

TEST(UpdateInstall, SwapsTheFolderOrLeavesItUntouched)
{
    TempDir tmp;
    // The folder is alone in its parent "app", so listing the parent shows whatever an install
    // left beside it.
    auto folder = tmp.path / "app" / "kelo";
    std::string const good = make_archive(tmp.path, "0.1.3");
    // An archive with the marker and the version file but no program, to reach the check for the
    // executable.
    auto tree = tmp.path / "tree-noprogram";
    write(tree / update::install_marker, "x");
    write(tree / "resources" / "version", "0.1.3");
    run("tar -czf '" + (tmp.path / "noprogram.tar.gz").string() + "' -C '" + tree.string() + "' .");
    std::string const no_program = read(tmp.path / "noprogram.tar.gz");

    struct Case {
        char const* name;
        std::function<void()> prepare;
        std::string archive;
        bool installs;
        // An empty text matches any message, because the check is starts_with; the row with plain
        // text as its archive therefore tests only that the install is refused.
        std::string error; // the refusal's start
    };
    Case const cases[] = {
        { "good", [] {}, good, true, "" },
        { "no program", [] {}, no_program, false, "the update archive holds no program kelo" },
        { "not an archive", [] {}, "plain text, not gzip", false, "" },
        { "not an installed copy", [&] { fs::remove(folder / update::install_marker); }, good, false,
            "cannot install: " + folder.string() + " is not an installed copy of the application" },
    };
    for (auto const& c : cases) {
        // Every case starts from a fresh 0.1.2, as an earlier one may have installed 0.1.3 or
        // removed the marker.
        fs::remove_all(tmp.path / "app");
        make_copy(folder, "0.1.2");
        c.prepare();
        // Taken after prepare, because one case deletes the marker: untouched means as the case
        // set it up.
        bool marker = fs::exists(folder / update::install_marker);
        auto r = update::install(c.archive, folder, "kelo");
        if (c.installs) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text();
            EXPECT_EQ(read(folder / "resources" / "version"), "0.1.3");
            EXPECT_TRUE(fs::exists(folder / update::install_marker));
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.name << ": " << r.error().text();
            EXPECT_EQ(read(folder / "resources" / "version"), "0.1.2") << c.name;
            EXPECT_EQ(fs::exists(folder / update::install_marker), marker) << c.name;
        }
        // Nothing is left beside the folder either way.
        std::vector<std::string> beside;
        for (auto const& e : fs::directory_iterator(tmp.path / "app"))
            beside.push_back(e.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string> { "kelo" }) << c.name;
    }
}

// A user who may not write the installation (here: an unprivileged user
// in front of a folder the test's own user owns) is told so, and nothing
// changes.
TEST(UpdateInstall, AnInstallationTheUserCannotWriteCannotInstall)
{
    TempDir tmp;
    // Lets other users enter and list the temporary folder, so the child is stopped by the missing
    // write permission and not by failing to reach the folder.
    fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
        | fs::perms::others_read | fs::perms::others_exec);
    auto folder = tmp.path / "kelo";
    make_copy(folder, "0.1.2");
    // Built before the fork, so the child already has the archive in memory and needs no access to
    // the work folder.
    std::string const archive = make_archive(tmp.path / "work", "0.1.3");

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The user id is changed in a child because the test process could not get its own back. The
    // child has separate memory, so its result returns as text through the pipe.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        // Root switches to another user; the group goes first, since after setuid the process may
        // no longer change it. Exit code 3 makes the status check below fail if the switch did not
        // work.
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            _exit(3);
        auto r = update::install(archive, folder, "kelo");
        std::string text = r ? "installed" : r.error().text();
        (void)!::write(out[1], text.data(), text.size());
        // _exit runs no destructors, so the child does not tear down its copies of the parent's
        // objects, the temporary folder's among them.
        _exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    // Ends when read returns 0, which needs every write end closed; the parent closed its own
    // above, or this would wait forever. Reading comes before waitpid so a child with a full pipe
    // cannot block both.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(text.starts_with("cannot install: " + folder.string() + " is not writable by this user")) << text;
    EXPECT_EQ(read(folder / "resources" / "version"), "0.1.2");
}

// The install killed at any moment leaves the folder's path holding one
// whole copy, old or new, and the next install goes through.
TEST(UpdateInstall, KilledAtAnyMomentLeavesOneWholeCopy)
{
    TempDir tmp;
    auto folder = tmp.path / "app" / "kelo";
    // Two versions installed in turn, so each install after the first in a child changes the
    // content and a half-done swap would be visible.
    std::string const archives[] = { make_archive(tmp.path, "0.1.3"), make_archive(tmp.path, "0.1.4") };
    make_copy(folder, "0.1.2");
    // The fixed seed repeats the same delays on every run, though where in an install the kill
    // lands still depends on scheduling.
    std::mt19937 random(1234);
    for (int round = 0; round < 6; ++round) {
        int done[2];
        ASSERT_EQ(::pipe(done), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(done[0]);
            // Installs without end and writes one byte after each success. A failed install exits
            // with 1, which closes the pipe, so the parent's read returns 0 and its assertion
            // fails.
            for (int i = 0;; ++i) {
                if (!update::install(archives[i % 2], folder, "kelo"))
                    _exit(1);
                (void)!::write(done[1], "x", 1);
            }
        }
        ::close(done[1]);
        // A few whole installs, then a kill somewhere inside the next one.
        char c;
        // Rounds 0 to 5 wait for 1, 2, 3, 1, 2 and 3 installs. At least one has finished before
        // any kill, so the starting 0.1.2 is no longer an acceptable answer below.
        for (int i = 0; i < 1 + round % 3; ++i)
            ASSERT_EQ(::read(done[0], &c, 1), 1) << "round " << round;
        ::usleep(std::uniform_int_distribution<int>(0, 3000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(done[0]);
        // The child's loop ends by itself only when an install fails, so an end by signal proves
        // that every install before the kill went through.
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the installs failed";

        std::string version = read(folder / "resources" / "version");
        EXPECT_TRUE(version == "0.1.3" || version == "0.1.4") << "round " << round << ": " << version;
        // The program must name the same version as the version file; this is what tells a whole
        // copy from a mixed one.
        EXPECT_EQ(read(folder / "kelo"), "#!/bin/sh\necho " + version + "\n") << "round " << round;
        EXPECT_TRUE(fs::exists(folder / update::install_marker)) << "round " << round;
    }
    // After the kills one more install has to succeed and also clear away what the killed ones
    // left, which the count of neighbours checks.
    ASSERT_TRUE(update::install(archives[0], folder, "kelo"));
    size_t beside = 0;
    for (auto const& e : fs::directory_iterator(tmp.path / "app"))
        beside += e.path().filename() != "kelo";
    EXPECT_EQ(beside, 0u);
}

// The whole flow against the stand-in: the manifest, the signed archive
// with its progress, and the refusals that leave the installation as it was.
class UpdateOverTheNetwork : public ::testing::Test {
protected:
    // The order matters: the served folder exists before the server starts, and the archive is in
    // place before it is signed, because the tool reads it from there.
    void SetUp() override
    {
        signer = std::make_unique<Signer>(tmp.path / "keys");
        updates = tmp.path / "updates";
        fs::create_directories(updates);
        auto s = standin::Server::start({ .fixtures = KELO_FIXTURES_DIR, .updates = updates });
        ASSERT_TRUE(s) << s.error().text();
        server = std::move(s.value());
        folder = tmp.path / "app" / "kelo";
        make_copy(folder, "0.1.2");
        archive = make_archive(tmp.path / "work", "0.1.3");
        write(updates / "kelo-0.1.3.tar.gz", archive);
        publish("0.1.3", signer->sign(updates / "kelo-0.1.3.tar.gz", "kelo 0.1.3"));
        transfer.loopback_http = true;
        // The callbacks write into the fixture. `started` is a list so a test can tell one call
        // from several, and `received` is a sum, so it does not matter how the bytes were split
        // into chunks.
        transfer.started = [this](std::optional<uint64_t> length) { started.push_back(length); };
        transfer.progress = [this](uint64_t n) { received += n; };
    }

    // Rewrites the whole manifest. The archive's name is fixed whatever `version` says, and
    // "{base}" goes into the file literally. The signature text is wrapped in base64 once more, as
    // the manifest format wants it.
    void publish(std::string const& version, std::string const& signature)
    {
        write(updates / "manifest.json", R"({"version":")" + version + R"(","notes":"","platforms":{"linux-x86_64":)"
            R"({"url":"{base}/api/updates/kelo-0.1.3.tar.gz","signature":")" + base64(signature) + R"("}}})");
    }

    std::string endpoint() const { return server->url("/api/updates"); }

    // Declared first and so destroyed last: the server, which serves a folder inside it, is gone
    // before it.
    TempDir tmp;
    std::unique_ptr<Signer> signer;
    fs::path updates, folder;
    std::string archive;
    std::unique_ptr<standin::Server> server;
    update::Transfer transfer;
    std::vector<std::optional<uint64_t>> started;
    uint64_t received = 0;
};

TEST_F(UpdateOverTheNetwork, AValidReleaseIsFoundAndInstalledWithItsProgress)
{
    auto found = update::check(endpoint(), "0.1.2", transfer);
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ(found.value()->version, "0.1.3");

    auto r = update::download_and_install(**found, signer->config_key(), folder, "kelo", transfer);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(read(folder / "resources" / "version"), "0.1.3");
    // One start with the full length, and chunks that add up to exactly that length.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], std::optional<uint64_t>(archive.size()));
    EXPECT_EQ(received, archive.size());
}

// A manifest with nothing newer and a missing manifest both succeed with no release; an HTTP error
// status is a failure, so a broken server is not taken for being up to date.
TEST_F(UpdateOverTheNetwork, TheSameVersionOrNoManifestIsNoUpdate)
{
    auto same = update::check(endpoint(), "0.1.3", transfer);
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_FALSE(same->has_value());
    fs::remove(updates / "manifest.json");
    auto none = update::check(endpoint(), "0.1.2", transfer);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(none->has_value());
    auto unreachable = update::check(server->url("/status/500"), "0.1.2", transfer);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().text(), "the update server answered HTTP 500");
}

TEST_F(UpdateOverTheNetwork, RefusedReleasesLeaveTheInstallationUntouched)
{
    struct Case {
        char const* name;
        std::function<void()> prepare;
        std::string error;
    };
    Signer other(tmp.path / "other");
    Case const cases[] = {
        { "one flipped byte", [&] {
             std::string bad = archive;
             // Flips the lowest bit of one byte and leaves the manifest alone, so a valid
             // signature now meets a changed archive of the same length.
             bad[bad.size() / 3] = static_cast<char>(bad[bad.size() / 3] ^ 1);
             write(updates / "kelo-0.1.3.tar.gz", bad);
         },
            "the update's signature does not match its archive" },
        { "another key", [&] { publish("0.1.3", other.sign(updates / "kelo-0.1.3.tar.gz", "kelo 0.1.3")); },
            "the update was signed with another key" },
        { "a wrong trusted comment", [&] {
             std::string sig = signer->sign(updates / "kelo-0.1.3.tar.gz", "kelo 0.1.3");
             // The replaced text is 10 characters long, as is its replacement, so nothing but the
             // comment's last digit changes.
             auto at = sig.find("kelo 0.1.3");
             publish("0.1.3", sig.replace(at, 10, "kelo 0.1.9"));
         },
            "the update's trusted comment does not match its signature" },
    };
    for (auto const& c : cases) {
        // Restores the good archive and manifest, which the previous case spoiled. The installed
        // folder is not restored: each refusal must have left it at 0.1.2.
        write(updates / "kelo-0.1.3.tar.gz", archive);
        publish("0.1.3", signer->sign(updates / "kelo-0.1.3.tar.gz", "kelo 0.1.3"));
        c.prepare();
        auto found = update::check(endpoint(), "0.1.2", transfer);
        // The release is still found in every case, because the check only reads the manifest; the
        // refusal comes from the download step.
        ASSERT_TRUE(found && found->has_value()) << c.name;
        auto r = update::download_and_install(**found, signer->config_key(), folder, "kelo", transfer);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.name << ": " << r.error().text();
        EXPECT_EQ(read(folder / "resources" / "version"), "0.1.2") << c.name;
        // One entry in the parent means that no unpacked archive or old copy stayed beside the
        // folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path / "app"), fs::directory_iterator()), 1) << c.name;
    }
}
