#include "runtime.h"

#include "base/text.h"

#include <archive.h>
#include <fcntl.h>
#include <unistd.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace runtime {

namespace {

} // namespace
} // namespace runtime

// The built-in runtime.json. scripts/pack-runtime --cxx writes the source
// file that defines it, and the application's executable compiles that file
// in. A build without it (the unit tests) has no manifest: the reference is
// weak, so it links and reads as absent, and the first use of the manifest
// then stops the process with the malformed-manifest message.
extern "C" char const kelo_runtime_manifest_json[] __attribute__((weak));

namespace runtime {
namespace {

std::string const malformed = "runtime.json is malformed; run scripts/pack-runtime";

base::Error malformed_error(std::string const& why)
{
    return base::Error(malformed + ": " + why);
}

bool regular_file_at(fs::path const& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec); // follows a symbolic link
}

void remove_all_quietly(fs::path const& path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
}

void remove_quietly(fs::path const& path)
{
    std::error_code ec;
    fs::remove(path, ec);
}

// An archive path made relative and checked: no absolute path, no "..", no
// empty name. "./" prefixes are dropped; the archive's own "." entry comes
// back empty (nothing to unpack).
base::Result<fs::path> safe_relative(std::string const& raw, std::string const& what)
{
    if (raw.empty() || raw.front() == '/')
        return base::Error(what + " has an unsafe entry: " + raw);
    fs::path rel;
    for (auto const& part : fs::path(raw)) {
        auto const text = part.string();
        if (text.empty() || text == ".")
            continue;
        if (text == "..")
            return base::Error(what + " has an unsafe entry: " + raw);
        rel /= part;
    }
    return rel;
}

// A symbolic link may only point downward from its own folder: relative and
// without "..". Such links, and links reached through them, always resolve
// inside the staging folder, however they chain.
bool link_stays_inside(std::string const& target)
{
    if (target.empty() || target.front() == '/')
        return false;
    for (auto const& part : fs::path(target)) {
        if (part == "..")
            return false;
    }
    return true;
}

struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_error(archive* a, char const* fallback)
{
    char const* text = archive_error_string(a);
    return text ? text : fallback;
}

// Unpacks the gzip tar held in `bytes` beneath `staging`.
base::Result<void> unpack(std::string const& bytes, fs::path const& staging, std::string const& what)
{
    std::unique_ptr<archive, ReadCloser> in(archive_read_new());
    std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
    if (!in || !out)
        return base::Error("could not set up the archive reader");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    archive_read_support_format_gnutar(in.get());
    // Permission bits kept, owners never. The entries are checked below and
    // joined to the staging folder, so the written paths are absolute by
    // design; libarchive's symlink guard would also refuse a symbolic link
    // in the user's own folders (a linked home), so the checks below keep
    // every write out of links instead.
    archive_write_disk_set_options(out.get(),
        ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

    // What the archive has made so far. The staging folder starts empty, so
    // refusing duplicates and any path below a link of the archive's own
    // means no write ever goes through a link.
    std::set<fs::path> seen;
    std::set<fs::path> links;
    std::set<fs::path> files;
    auto below_link = [&](fs::path const& p) {
        fs::path prefix;
        for (auto const& part : p.parent_path()) {
            prefix /= part;
            if (links.count(prefix))
                return true;
        }
        return false;
    };

    if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return base::Error(archive_error(in.get(), ("could not open the " + what).c_str()));

    for (;;) {
        archive_entry* entry = nullptr;
        int const r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            return base::Error(archive_error(in.get(), ("could not read the " + what).c_str()));

        char const* raw_name = archive_entry_pathname(entry);
        std::string const name = raw_name ? raw_name : "";
        auto rel = safe_relative(name, what);
        if (!rel)
            return rel.error();
        if (rel->empty())
            continue;

        auto const unsafe = base::Error(what + " has an unsafe entry: " + name);
        auto const type = archive_entry_filetype(entry);
        char const* hardlink = archive_entry_hardlink(entry);
        if (!seen.insert(*rel).second || below_link(*rel))
            return unsafe;
        if (hardlink) {
            // Only to a regular file that this archive already made.
            auto target = safe_relative(hardlink, what);
            if (!target || !files.count(*target))
                return unsafe;
            archive_entry_set_hardlink(entry, (staging / *target).c_str());
            files.insert(*rel);
        } else if (type == AE_IFLNK) {
            char const* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(target))
                return unsafe;
            links.insert(*rel);
        } else if (type == AE_IFREG) {
            files.insert(*rel);
        } else if (type != AE_IFDIR) {
            return unsafe;
        }

        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_set_pathname(entry, (staging / *rel).c_str());

        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return base::Error(archive_error(out.get(), ("could not unpack the " + what).c_str()));
        if (archive_entry_size(entry) > 0) {
            for (;;) {
                void const* block = nullptr;
                size_t size = 0;
                la_int64_t offset = 0;
                int const rb = archive_read_data_block(in.get(), &block, &size, &offset);
                if (rb == ARCHIVE_EOF)
                    break;
                if (rb != ARCHIVE_OK)
                    return base::Error(archive_error(in.get(), ("could not read the " + what).c_str()));
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
                    return base::Error(archive_error(out.get(), ("could not unpack the " + what).c_str()));
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return base::Error(archive_error(out.get(), ("could not unpack the " + what).c_str()));
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return base::Error(archive_error(out.get(), ("could not unpack the " + what).c_str()));
    return base::ok();
}

} // namespace

base::Result<void> unpack_archive(std::string const& bytes, fs::path const& staging, std::string const& what)
{
    return unpack(bytes, staging, what);
}

base::Result<Manifest> parse_manifest(std::string_view text)
{
    auto doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded())
        return malformed_error("not valid JSON");
    if (!doc.is_object())
        return malformed_error("not a JSON object");

    Manifest m;
    for (auto const* key : { "version", "archive", "sha256", "url" }) {
        auto it = doc.find(key);
        if (it == doc.end())
            return malformed_error(std::string("missing key \"") + key + "\"");
        if (!it->is_string())
            return malformed_error(std::string("\"") + key + "\" is not a string");
    }
    auto size = doc.find("size");
    if (size == doc.end())
        return malformed_error("missing key \"size\"");
    if (!size->is_number_unsigned())
        return malformed_error("\"size\" is not an unsigned integer");

    m.version = doc["version"].get<std::string>();
    m.archive = doc["archive"].get<std::string>();
    m.sha256 = doc["sha256"].get<std::string>();
    m.size = size->get<std::uint64_t>();
    m.url = doc["url"].get<std::string>();

    // The version and the archive name become path components under the
    // app-data folder; anything that is not one plain name is a build fault.
    if (!base::is_single_component(m.version))
        return malformed_error("\"version\" is not a single file name");
    if (!base::is_single_component(m.archive))
        return malformed_error("\"archive\" is not a single file name");
    return m;
}

Manifest const& manifest()
{
    static Manifest const* parsed = [] {
        auto m = kelo_runtime_manifest_json ? parse_manifest(kelo_runtime_manifest_json)
                                            : base::Result<Manifest>(malformed_error("none is built into this program"));
        if (!m) {
            std::fprintf(stderr, "%s\n", m.error().text().c_str());
            std::fflush(stderr);
            std::_Exit(101);
        }
        return new Manifest(std::move(m).value());
    }();
    return *parsed;
}

OrderedJson to_json(Manifest const& m)
{
    return OrderedJson {
        { "version", m.version },
        { "archive", m.archive },
        { "sha256", m.sha256 },
        { "size", m.size },
        { "url", m.url },
    };
}

std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static char const hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0xF]);
    }
    return text;
}

fs::path runtime_dir(fs::path const& app_data, Manifest const& m)
{
    return app_data / "runtime" / m.version;
}

base::Result<bool> runtime_ready(fs::path const& app_data, Manifest const& m)
{
    return regular_file_at(runtime_dir(app_data, m) / "llama-server");
}

base::Result<void> install_archive(fs::path const& archive_path, std::string const& expected_sha256,
    fs::path const& install_dir)
{
    std::string bytes;
    {
        int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd == -1)
            return base::Error(std::strerror(errno));
        char buffer[1 << 16];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n == -1 && errno == EINTR)
                continue;
            if (n == -1) {
                int e = errno;
                ::close(fd);
                return base::Error(std::strerror(e));
            }
            if (n == 0)
                break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }

    auto const actual = sha256_hex(bytes);
    if (actual != expected_sha256) {
        remove_quietly(archive_path);
        return base::Error("runtime archive is corrupt (expected " + expected_sha256 + ", got " + actual + ")");
    }

    auto const name = install_dir.filename().string();
    if (name.empty() || !base::is_valid_utf8(name))
        return base::Error("bad runtime path");

    auto const staging = install_dir.parent_path() / (name + ".incoming");
    remove_all_quietly(staging);
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec)
        return base::Error(ec.message());

    // The very bytes that were hashed are the ones unpacked: the archive is
    // not read from disk a second time.
    if (auto unpacked = unpack(bytes, staging, "runtime archive"); !unpacked) {
        // A refused entry means the archive is not what the build made; the
        // staging folder goes, the archive stays for inspection.
        if (unpacked.error().text().starts_with("runtime archive has an unsafe entry: "))
            remove_all_quietly(staging);
        return unpacked;
    }

    if (!regular_file_at(staging / "llama-server")) {
        remove_all_quietly(staging);
        return base::Error("runtime archive did not contain llama-server");
    }

    remove_all_quietly(install_dir);
    fs::rename(staging, install_dir, ec);
    if (ec)
        return base::Error(ec.message());
    remove_quietly(archive_path);
    return base::ok();
}

base::Result<void> runtime_install(fs::path const& app_data, Manifest const& m)
{
    // Two installs at once would share the staging folder.
    static std::mutex install_lock;
    std::lock_guard guard(install_lock);

    auto const archive_path = app_data / "runtime" / m.archive;
    auto const install_dir = runtime_dir(app_data, m);
    if (regular_file_at(install_dir / "llama-server"))
        return base::ok();
    if (!regular_file_at(archive_path))
        return base::Error("runtime archive not found at " + archive_path.string());
    return install_archive(archive_path, m.sha256, install_dir);
}

} // namespace runtime
