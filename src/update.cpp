/*
 * Finds a newer release on an update server and puts it in place of the installed folder. check
 * fetches a JSON manifest and returns this platform's release if its version sorts above the
 * current one. download_and_install takes that release, parses the key and signature, fetches the
 * archive into memory, verifies it, and only then hands the same bytes to install. install unpacks
 * them beside the folder and exchanges the two in one step, so an error before that step leaves
 * the old copy in place.
 */
#include "update.h"

#include "download.h"
#include "runtime.h"

#include "base/json.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

namespace update {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

namespace {

// ---- small text helpers -------------------------------------------------------

std::vector<std::string_view> split_lines(std::string_view text)
{
    // The views point into the caller's text, which must outlive them. "a\r\n\r\nb\n" gives "a",
    // "" and "b": blank lines keep their place, which parse_signature relies on, while a final
    // newline adds no line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Strict standard base64 (padding required, no white space inside).
std::optional<std::string> base64_decode(std::string_view text)
{
    // The cast matters: isspace is undefined for a negative char, which a byte above 127 can be.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    // Empty text passes and decodes to an empty string, not to nullopt, so callers that need
    // content check the size.
    if (text.size() % 4 != 0)
        return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    // Each group of four characters makes 24 bits, taken out as up to three bytes. "TQ==" has the
    // values 19 and 16 and two pads; the top eight bits are 77, "M", and the two pads drop the
    // other two bytes.
    std::string out;
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        uint32_t bits = 0;
        for (size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            // Padding counts only in the third or fourth place of the last group. Elsewhere "="
            // falls through to value, which gives -1 for it.
            if (c == '=' && last && k >= 2) {
                ++pad;
                bits <<= 6;
                continue;
            }
            int v = value(c);
            // The pad test refuses a letter after padding, as in "TQ=A".
            if (v < 0 || pad > 0)
                return std::nullopt;
            bits = (bits << 6) | static_cast<uint32_t>(v);
        }
        out += static_cast<char>((bits >> 16) & 0xff);
        if (pad < 2)
            out += static_cast<char>((bits >> 8) & 0xff);
        if (pad < 1)
            out += static_cast<char>(bits & 0xff);
    }
    return out;
}

// A key id as minisign prints it: the eight bytes from last to first, in
// upper-case hexadecimal.
std::string key_id_text(std::array<unsigned char, 8> const& id)
{
    static char const digits[] = "0123456789ABCDEF";
    std::string out;
    // The index is unsigned, so it is tested before it is lowered; a test for i >= 0 would never
    // end. An id whose last byte is 0x0A prints with "0A" first.
    for (size_t i = id.size(); i-- > 0;) {
        out += digits[id[i] >> 4];
        out += digits[id[i] & 15];
    }
    return out;
}

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// The closing space belongs to the prefix: parse_signature cuts off this whole length, and what
// remains must be exactly the bytes that were signed.
constexpr std::string_view trusted_prefix = "trusted comment: ";

Result<uint64_t> version_number(std::string_view part, std::string_view text)
{
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // "0" passes but "07" does not. The end test refuses trailing characters such as "1x", and ec
    // reports a sign or a value too large for 64 bits. The whole version is passed as text only
    // for the message.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || (part.size() > 1 && part[0] == '0'))
        return Error("\"" + std::string(text) + "\" is not a version number");
    return n;
}

// An empty field is not a number, so compare treats it as a word.
bool all_digits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- OpenSSL -------------------------------------------------------------------------

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// sig must point at 64 bytes; nothing here can check that. A failure to set up the key or the
// context counts as an invalid signature.
bool ed25519_valid(std::array<unsigned char, 32> const& key, unsigned char const* sig, std::string_view message)
{
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so OpenSSL wants no digest type here and takes the message in
    // a single call.
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<unsigned char const*>(message.data()), message.size()) == 1;
}

// Returns the 64 raw bytes, not hexadecimal: verify passes them on as the message that was signed.
std::optional<std::string> blake2b512(std::string_view message)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(message.data(), message.size(), out, &length, EVP_blake2b512(), nullptr) != 1 || length != 64)
        return std::nullopt;
    return std::string(reinterpret_cast<char*>(out), length);
}

// ---- the install folder ----------------------------------------------------------------

std::string incoming_prefix(fs::path const& folder) { return "." + folder.filename().string() + ".incoming-"; }

// Clears staging folders that an earlier install did not get to remove. For /opt/app this matches
// names such as /opt/.app.incoming-42, whatever the process number. It is best effort: a folder
// that cannot be removed does not stop the install.
void remove_leftovers(fs::path const& folder)
{
    std::error_code ec;
    auto const prefix = incoming_prefix(folder);
    for (auto const& entry : fs::directory_iterator(folder.parent_path(), ec)) {
        if (entry.path().filename().string().starts_with(prefix)) {
            std::error_code ignored;
            fs::remove_all(entry.path(), ignored);
        }
    }
}

// ---- HTTP ----------------------------------------------------------------------------

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The largest manifest and archive accepted: both are held in memory.
constexpr size_t max_manifest_bytes = 1 << 20;
constexpr size_t max_archive_bytes = size_t(512) << 20;

// The state of one request, handed to on_body through libcurl's user pointer. The two pointers are
// borrowed, and get keeps their targets alive until the transfer ends.
struct Fetch {
    std::string body;
    size_t limit = 0;
    bool too_large = false;
    bool started = false;
    uint64_t pending = 0; // received since the last progress report
    std::chrono::steady_clock::time_point last_report {};
    CURL* curl = nullptr;
    Transfer const* transfer = nullptr;
};

// libcurl calls this for each piece of the body. Returning fewer bytes than were given makes it
// abort the transfer, and too_large tells get why.
size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto& f = *static_cast<Fetch*>(user);
    size_t n = size * count;
    // Tested before appending, so the body never grows past the limit; a body of exactly that size
    // is accepted.
    if (f.body.size() + n > f.limit) {
        f.too_large = true;
        return 0;
    }
    // Waits for the first bytes because the headers, and with them the length, are known by then.
    // A length of -1 means the server gave none and is passed on as nullopt. An empty body never
    // gets here, so it reports no start.
    if (!f.started) {
        f.started = true;
        curl_off_t length = -1;
        curl_easy_getinfo(f.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (f.transfer->started)
            f.transfer->started(length >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(length)) : std::nullopt);
    }
    f.body.append(data, n);
    // Chunks are joined into at most one report every 50 ms, so a fast
    // download does not flood the page with events.
    f.pending += n;
    auto now = std::chrono::steady_clock::now();
    if (f.transfer->progress && now - f.last_report >= std::chrono::milliseconds(50)) {
        // The number passed is the amount since the last report, not a running total, so the
        // receiver has to add them up.
        f.transfer->progress(f.pending);
        f.pending = 0;
        f.last_report = now;
    }
    return n;
}

struct Reply {
    long status = 0;
    std::string body;
};

// Blocks until the transfer ends. An HTTP error status is not an Error here: it comes back in the
// Reply, and the callers decide which statuses they accept.
Result<Reply> get(std::string const& url, size_t limit, Transfer const& transfer, bool report)
{
    auto mode = transfer.loopback_http ? download::LoopbackHttp::Allowed : download::LoopbackHttp::Refused;
    if (auto allowed = download::check_address(url, mode); !allowed)
        return allowed.error();
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl)
        return Error("could not start a request");
    // Stands in for the caller's transfer when nothing is to be reported, so on_body can always
    // follow its pointer.
    Transfer quiet;
    Fetch f;
    f.limit = limit;
    f.curl = curl.get();
    f.transfer = report ? &transfer : &quiet;
    char const* protocols = transfer.loopback_http ? "http,https" : "https";
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, protocols);
    // Redirects are held to the same list, so without loopback_http a redirect from https to http
    // fails the request.
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
    // Together with the next line this gives up after 60 seconds below one byte a second. No limit
    // is set on the total time, so a slow but steady download may finish.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    // Keeps libcurl from using signals for its timeouts, which is needed when other threads are
    // running.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &f);
    CURLcode rc = curl_easy_perform(curl.get());
    // Comes before the test of rc: the abort in on_body also makes rc an error, and its message
    // would hide the real reason.
    if (f.too_large)
        return Error(url + " sent more than " + std::to_string(limit) + " bytes");
    if (rc != CURLE_OK)
        return Error("request to " + url + " failed: " + curl_easy_strerror(rc));
    Reply reply;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    // Reports what arrived since the last report; without this the amounts would not add up to the
    // whole body.
    if (report && f.pending > 0 && transfer.progress)
        transfer.progress(f.pending);
    reply.body = std::move(f.body);
    return reply;
}

} // namespace

// ---- versions --------------------------------------------------------------------

Result<Version> parse_version(std::string_view text)
{
    std::string_view rest = text;
    if (rest.starts_with('v'))
        rest.remove_prefix(1);
    // The build part goes before the dash is looked for, because it may hold a dash itself:
    // "1.2.3+build-5" is 1.2.3 with no pre-release. "v1.2.3-rc.1+7" gives 1.2.3 and "rc.1".
    if (auto plus = rest.find('+'); plus != std::string_view::npos)
        rest = rest.substr(0, plus);
    Version v;
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(rest.substr(dash + 1));
        rest = rest.substr(0, dash);
        if (v.pre.empty())
            return Error("\"" + std::string(text) + "\" is not a version number");
    }
    uint64_t* parts[] = { &v.major, &v.minor, &v.patch };
    for (size_t i = 0; i < 3; ++i) {
        size_t dot = rest.find('.');
        if ((i < 2) != (dot != std::string_view::npos))
            return Error("\"" + std::string(text) + "\" is not a version number");
        *parts[i] = TRY(version_number(rest.substr(0, dot), text));
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    return v;
}

// Returns -1, 0 or 1 as a sorts before, equal to or after b.
int compare(Version const& a, Version const& b)
{
    for (auto [x, y] : { std::pair { a.major, b.major }, { a.minor, b.minor }, { a.patch, b.patch } })
        if (x != y)
            return x < y ? -1 : 1;
    // A pre-release sorts before its release; otherwise field by field,
    // numbers by value and below words, and the shorter list first.
    if (a.pre.empty() || b.pre.empty())
        return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    std::string_view x = a.pre, y = b.pre;
    for (;;) {
        // Reached with both empty only when every field was equal. With one empty, the shorter
        // list is lower: "rc" comes before "rc.1".
        if (x.empty() || y.empty())
            return x.empty() == y.empty() ? 0 : (x.empty() ? -1 : 1);
        auto fx = x.substr(0, x.find('.')), fy = y.substr(0, y.find('.'));
        // The last field has no dot after it, so the step past the dot is capped at what is left.
        x.remove_prefix(std::min(x.size(), fx.size() + 1));
        y.remove_prefix(std::min(y.size(), fy.size() + 1));
        bool nx = all_digits(fx), ny = all_digits(fy);
        if (nx && ny) {
            // Digits are compared by length and then as text, so no number is too long to handle.
            // For "rc.2" and "rc.10" the first fields match, then one digit against two puts
            // "rc.2" lower.
            if (fx.size() != fy.size())
                return fx.size() < fy.size() ? -1 : 1;
        } else if (nx != ny) {
            return nx ? -1 : 1;
        }
        if (int c = fx.compare(fy); c != 0)
            return c < 0 ? -1 : 1;
    }
}

// ---- the manifest ---------------------------------------------------------------------

Result<Release> parse_manifest(std::string_view json)
{
    // With exceptions turned off, text that does not parse comes back as a discarded value, tested
    // on the next line.
    Json j = Json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return Error("the update manifest is not a JSON object");
    // Gives nullopt both for a missing key and for a value that is not a string, so the messages
    // below do not tell the two apart.
    auto text = [](Json const& o, char const* key) -> std::optional<std::string> {
        auto it = o.find(key);
        if (it == o.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    Release r;
    auto version = text(j, "version");
    if (!version)
        return Error("the update manifest has no version");
    // Parsed only to refuse a bad version early; the release keeps the text, and newer_release
    // parses it again.
    if (auto v = parse_version(*version); !v)
        return Error("the update manifest's version " + v.error().text().substr(0));
    r.version = *version;
    // Missing and null notes are both accepted, but notes of another type fail the whole manifest.
    if (j.contains("notes") && !j["notes"].is_null()) {
        auto notes = text(j, "notes");
        if (!notes)
            return Error("the update manifest's notes are not text");
        r.notes = *notes;
    }
    auto platforms = j.find("platforms");
    if (platforms == j.end() || !platforms->is_object() || !platforms->contains(platform))
        return Error(std::string("the update manifest has no release for ") + platform);
    Json const& entry = (*platforms)[platform];
    if (!entry.is_object())
        return Error(std::string("the update manifest's release for ") + platform + " is not an object");
    auto url = text(entry, "url");
    auto signature = text(entry, "signature");
    if (!url || url->empty())
        return Error(std::string("the update manifest's release for ") + platform + " has no url");
    if (!signature)
        return Error(std::string("the update manifest's release for ") + platform + " has no signature");
    // The manifest holds the whole text of a minisign signature in base64. Only that outer layer
    // is taken off here; parse_signature reads the lines inside, which have base64 of their own.
    auto decoded = base64_decode(*signature);
    if (!decoded)
        return Error("the update manifest's signature is not base64");
    r.url = *url;
    r.signature = *decoded;
    return r;
}

Result<std::optional<Release>> newer_release(std::string_view manifest_json, std::string_view current)
{
    auto release = TRY(parse_manifest(manifest_json));
    auto mine = TRY(parse_version(current));
    // An equal or older version gives an empty optional, not an error, so a manifest cannot offer
    // a step back. Someone on 2.0.0-rc.1 is offered 2.0.0, since a release sorts above its
    // pre-releases.
    if (compare(TRY(parse_version(release.version)), mine) <= 0)
        return std::optional<Release>();
    return std::optional<Release>(std::move(release));
}

// ---- minisign ---------------------------------------------------------------------------

Result<PublicKey> parse_public_key(std::string_view text)
{
    // Takes the key file's text, the base64 of that text, or the bare key line. The bare line is
    // valid base64 too, so decoding alone does not settle it: without the comment prefix in the
    // result, the text itself is used.
    std::string file;
    if (text.find(untrusted_prefix) != std::string_view::npos) {
        file = std::string(text);
    } else if (auto decoded = base64_decode(text)) {
        file = decoded->find(untrusted_prefix) != std::string::npos ? *decoded : std::string(text);
    } else {
        return Error("the update key is neither a minisign public key nor its base64");
    }
    std::string_view line;
    // Takes the first line that is neither blank nor a comment. If there is none, line stays
    // empty, decodes to no bytes and fails the size test.
    for (auto l : split_lines(file))
        if (!l.empty() && !l.starts_with(untrusted_prefix)) {
            line = l;
            break;
        }
    auto raw = base64_decode(line);
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. The copies below rely
    // on this size.
    if (!raw || raw->size() != 42)
        return Error("the update key is not a minisign public key");
    if (raw->compare(0, 2, "Ed") != 0)
        return Error("the update key is not an Ed25519 minisign key");
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Result<Signature> parse_signature(std::string_view text)
{
    auto lines = split_lines(text);
    // The four lines are found by place: comment, signature, trusted comment, global signature.
    // Further lines are ignored.
    if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return Error("the update's signature is not a minisign signature");
    auto raw = base64_decode(lines[1]);
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
    if (!raw || raw->size() != 74)
        return Error("the update's signature is not a minisign signature");
    Signature s;
    // Only the case of the second letter differs: "ED" signs a digest of the file, "Ed" the file
    // itself. The second kind is still parsed, so that verify can refuse it with a message of its
    // own.
    if (raw->compare(0, 2, "ED") == 0)
        s.prehashed = true;
    else if (raw->compare(0, 2, "Ed") != 0)
        return Error("the update's signature uses an unknown algorithm");
    std::memcpy(s.key_id.data(), raw->data() + 2, 8);
    std::memcpy(s.signature.data(), raw->data() + 10, 64);
    s.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64)
        return Error("the update's signature has no valid global signature");
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return s;
}

Result<void> verify(PublicKey const& key, Signature const& signature, std::string_view message)
{
    // The key id is only a label and proves nothing; comparing it first gives a clearer message
    // than a failed signature would.
    if (signature.key_id != key.key_id)
        return Error("the update was signed with another key (key id " + key_id_text(signature.key_id)
            + ", expected " + key_id_text(key.key_id) + ")");
    if (!signature.prehashed)
        return Error("the update's signature is of the legacy kind that signs the file itself; only prehashed signatures are accepted");
    auto digest = blake2b512(message);
    if (!digest)
        return Error("could not compute the update's BLAKE2b-512 digest");
    // The signed message is the archive's 64-byte digest, not the archive.
    if (!ed25519_valid(key.key, signature.signature.data(), *digest))
        return Error("the update's signature does not match its archive");
    // The global signature covers the 64 signature bytes followed by the comment, which ties the
    // comment to this signature: one moved over from another release fails here.
    std::string global(reinterpret_cast<char const*>(signature.signature.data()), signature.signature.size());
    global += signature.trusted_comment;
    if (!ed25519_valid(key.key, signature.global_signature.data(), global))
        return Error("the update's trusted comment does not match its signature");
    return base::ok();
}

// ---- the install ---------------------------------------------------------------------------

Installation const& current_installation()
{
    // Read once, at the first call, and kept. The link follows the running program when its folder
    // is renamed, so a first call after install would give the old copy's place. If the link
    // cannot be read, both fields are empty.
    static Installation const running = [] {
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        return Installation { exe.parent_path(), exe.filename().string() };
    }();
    return running;
}

Result<void> check_installable(fs::path const& folder)
{
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Error("cannot install: " + folder.string() + " is not a folder");
    if (::access((folder / install_marker).c_str(), F_OK) != 0)
        return Error("cannot install: " + folder.string() + " is not an installed copy of the application");
    // The parent must be writable too: the staging folder is made in it, and the exchange changes
    // its entries.
    for (auto const& f : { folder, folder.parent_path() })
        if (::access(f.c_str(), W_OK) != 0)
            return Error("cannot install: " + f.string() + " is not writable by this user ("
                + std::strerror(errno) + ")");
    return base::ok();
}

// archive holds the archive's bytes, not a path, and executable is looked up from the top of the
// unpacked copy. The signature is not checked here, so verify has to come first.
Result<void> install(std::string const& archive, fs::path const& folder, std::string const& executable)
{
    TRY(check_installable(folder));
    remove_leftovers(folder);
    // Placed beside the folder because a rename cannot cross file systems. For /opt/app and
    // process 42 this is /opt/.app.incoming-42.
    fs::path const staging = folder.parent_path() / (incoming_prefix(folder) + std::to_string(::getpid()));
    // mkdir fails if the name is already taken, so the archive is never unpacked over old content.
    if (::mkdir(staging.c_str(), 0755) != 0)
        return Error::from_errno("could not make " + staging.string(), errno);
    // Used for each failure between making the staging folder and the swap: it removes the folder
    // and passes the error on.
    auto fail = [&](Error e) -> Result<void> {
        std::error_code ec;
        fs::remove_all(staging, ec);
        return e;
    };
    if (auto unpacked = runtime::unpack_archive(archive, staging, "update archive"); !unpacked)
        return fail(unpacked.error());
    struct stat st {};
    // lstat does not follow a link, so a symbolic link under the program's name is refused, as is
    // a file its owner may not execute.
    if (::lstat((staging / executable).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
        return fail(Error("the update archive holds no program " + executable));
    // Without the marker the new copy would be installed but could not be updated again, since
    // check_installable asks for it.
    if (::lstat((staging / install_marker).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(Error(std::string("the update archive holds no ") + install_marker));
    // The new copy reaches the disk before it takes the folder's place.
    if (int dir = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::syncfs(dir);
        ::close(dir);
    }
    // The exchange is atomic: the folder's name leads to the old copy or the new one, never to
    // nothing. If the file system does not support it, the call fails and the old copy stays.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0)
        return fail(Error::from_errno("could not swap " + folder.string() + " for the new copy", errno));
    // `staging` now names the old copy.
    std::error_code ec;
    // The new copy is already in place, so a failure here is not reported; remove_leftovers tries
    // again at the next install.
    fs::remove_all(staging, ec);
    return base::ok();
}

// ---- over the network -----------------------------------------------------------------

Result<std::optional<Release>> check(std::string const& endpoint, std::string_view current, Transfer const& transfer)
{
    auto reply = TRY(get(endpoint, max_manifest_bytes, transfer, false));
    // The server's way to say that there is no update; the reply has no body to parse.
    if (reply.status == 204)
        return std::optional<Release>();
    if (reply.status != 200)
        return Error("the update server answered HTTP " + std::to_string(reply.status));
    return newer_release(reply.body, current);
}

Result<void> download_and_install(Release const& release, std::string_view public_key, fs::path const& folder,
    std::string const& executable, Transfer const& transfer)
{
    // Refused before anything is fetched: the key, the signature's form
    // and the folder.
    auto key = TRY(parse_public_key(public_key));
    auto signature = TRY(parse_signature(release.signature));
    TRY(check_installable(folder));
    auto reply = TRY(get(release.url, max_archive_bytes, transfer, true));
    // Tested before verify, so an error page is reported by its status and not as a bad signature.
    if (reply.status != 200)
        return Error("the update download answered HTTP " + std::to_string(reply.status));
    // The bytes verified are the very ones unpacked next: they stay in memory and are not read
    // again from a file that could have changed.
    TRY(verify(key, signature, reply.body));
    return install(reply.body, folder, executable);
}

} // namespace update
