#include "download.h"

#include "base/fd.h"
#include "base/text.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

namespace download {

using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto progress_interval = std::chrono::milliseconds(200);
// How long the transfer loop sleeps in libcurl at most before it looks at the
// cancel flag again, so that a cancel takes effect while nothing arrives.
constexpr int poll_slice_ms = 50;
constexpr int max_redirects = 10;
constexpr char const* cancelled_text = "cancelled";

bool is_known_folder(std::string_view dir)
{
    return dir == "models" || dir == "runtime" || dir == "voice";
}

void init_curl_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using base::Fd;

// Size of a regular file in `dirfd`, not following a symlink; none when the
// file is absent or is not a regular file.
std::optional<uint64_t> file_size_at(int dirfd, std::string const& name)
{
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

std::string incomplete_text(uint64_t size, uint64_t expected)
{
    return "Download incomplete (" + std::to_string(size) + " of " + std::to_string(expected)
        + " bytes). Resume to continue.";
}

// The state of one HTTP exchange, shared with libcurl's callbacks. Callbacks
// never throw: a failure is stored here and the transfer aborted.
struct Exchange {
    std::string id;
    EventSink const* sink = nullptr;
    std::atomic<bool> const* cancel = nullptr;
    int dirfd = -1;
    std::string part_name;
    uint64_t offset = 0;
    uint64_t expected = 0;

    // Filled while the response arrives.
    bool headers_done = false;
    long status = 0;
    std::optional<uint64_t> range_start; // from Content-Range
    Fd file;
    bool opened = false;
    uint64_t received = 0;
    uint64_t bytes_at_start = 0;
    Clock::time_point started;
    Clock::time_point last_progress;
    Clock::time_point last_activity; // the last header or body bytes

    // Why the transfer was aborted from a callback, if it was.
    bool cancelled = false;
    bool overflow = false;
    bool stalled = false;
    std::optional<std::string> failure;
};

void emit(EventSink const& sink, char const* name, OrderedJson const& payload)
{
    try {
        if (sink)
            sink(name, payload);
    } catch (...) {
        // A failure to send an event is not the download's failure.
    }
}

void emit_progress(Exchange const& ex)
{
    double seconds = std::chrono::duration<double>(Clock::now() - ex.started).count();
    double rate = seconds > 0 ? static_cast<double>(ex.received - ex.bytes_at_start) / seconds : 0.0;
    emit(*ex.sink, progress_event,
        { { "id", ex.id }, { "received", ex.received }, { "total", ex.expected }, { "bytesPerSec", rate } });
}

// "Content-Range: bytes 100-199/200" -> 100.
std::optional<uint64_t> parse_content_range_start(std::string_view value)
{
    auto pos = value.find("bytes");
    if (pos == std::string_view::npos)
        return std::nullopt;
    value.remove_prefix(pos + 5);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    uint64_t n = 0;
    size_t digits = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            break;
        if (n > (UINT64_MAX - 9) / 10)
            return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
        ++digits;
    }
    if (digits == 0 || digits >= value.size() || value[digits] != '-')
        return std::nullopt;
    return n;
}

// Called at the end of a 2xx response's headers: checks a resumed range and
// opens the partial file, appending or truncating.
bool open_partial(Exchange& ex)
{
    bool appending = ex.status == 206 && ex.offset > 0;
    if (ex.status == 206) {
        // Appending bytes from anywhere but the end of the partial file would
        // corrupt it without the size check noticing.
        if (ex.range_start != (appending ? ex.offset : 0)) {
            ex.failure = "Download failed: the server answered with a range that does not start at byte "
                + std::to_string(appending ? ex.offset : 0);
            return false;
        }
    }
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (appending ? O_APPEND : O_TRUNC);
    int fd = ::openat(ex.dirfd, ex.part_name.c_str(), flags, 0666);
    if (fd < 0) {
        ex.failure = Error::from_errno("could not open " + ex.part_name, errno).text();
        return false;
    }
    ex.file.reset(fd);
    ex.opened = true;
    ex.received = ex.bytes_at_start = appending ? ex.offset : 0;
    ex.started = Clock::now();
    ex.last_progress = ex.started - progress_interval;
    return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto& ex = *static_cast<Exchange*>(user);
    size_t len = size * count;
    ex.last_activity = Clock::now();
    try {
        std::string_view line(data, len);
        if (line.starts_with("HTTP/")) {
            ex.range_start.reset();
            return len;
        }
        if (line == "\r\n" || line == "\n") {
            long status = ex.status;
            if (status < 200)
                return len; // an interim answer; its real one follows
            ex.headers_done = true;
            if (status >= 200 && status <= 299 && !open_partial(ex))
                return 0;
            return len;
        }
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string name(line.substr(0, colon));
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name == "content-range")
                ex.range_start = parse_content_range_start(line.substr(colon + 1));
        }
        return len;
    } catch (...) {
        ex.failure = "background task failed";
        return 0;
    }
}

size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto& ex = *static_cast<Exchange*>(user);
    size_t len = size * count;
    try {
        // The body of a redirect or an error answer is never written.
        if (!ex.headers_done || ex.status < 200 || ex.status > 299 || !ex.file.valid())
            return 0;
        if (ex.cancel->load(std::memory_order_acquire)) {
            ex.cancelled = true;
            return 0;
        }
        if (len > ex.expected - ex.received) {
            // More than the file can hold: a wrong file or an endless body.
            ex.overflow = true;
            return 0;
        }
        size_t done = 0;
        while (done < len) {
            ssize_t n = ::write(ex.file.get(), data + done, len - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                ex.failure = Error::from_errno("could not write " + ex.part_name, errno).text();
                return 0;
            }
            done += static_cast<size_t>(n);
        }
        ex.received += len;
        auto now = Clock::now();
        ex.last_activity = now;
        if (now - ex.last_progress >= progress_interval) {
            ex.last_progress = now;
            emit_progress(ex);
        }
        return len;
    } catch (...) {
        ex.failure = "background task failed";
        return 0;
    }
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& ex = *static_cast<Exchange*>(user);
    if (ex.cancel->load(std::memory_order_acquire)) {
        ex.cancelled = true;
        return 1;
    }
    return 0;
}

struct HopResult {
    CURLcode code = CURLE_OK;
    std::string error_text;     // libcurl's text when code is not OK
    std::string redirect;       // the next address of a 3xx answer
};

struct CurlEasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlMultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// One request to `url`, streaming a 2xx body into the partial file. Runs
// libcurl's multi loop in short slices so that the cancel flag is seen even
// while the server sends nothing.
HopResult run_hop(Exchange& ex, std::string const& url, Options const& options)
{
    HopResult out;
    std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
        out.code = CURLE_FAILED_INIT;
        out.error_text = curl_easy_strerror(CURLE_FAILED_INIT);
        return out;
    }
    char errbuf[CURL_ERROR_SIZE] = {};
    char const* protocols = options.loopback_http == LoopbackHttp::Allowed ? "http,https" : "https";
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // Redirects are followed here, hop by hop, so that each address is checked.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    std::string range = std::to_string(ex.offset) + "-";
    if (ex.offset > 0)
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str()); // "Range: bytes=<offset>-"

    // The header callback needs the status of each answer, which libcurl has
    // parsed from the status line by the time it passes that line on.
    struct StatusProbe {
        Exchange* ex;
        CURL* h;
    } probe { &ex, h };
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &probe);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION,
        +[](char* data, size_t size, size_t count, void* user) -> size_t {
            auto* p = static_cast<StatusProbe*>(user);
            long status = 0;
            if (curl_easy_getinfo(p->h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
                p->ex->status = status;
            return on_header(data, size, count, p->ex);
        });

    curl_multi_add_handle(multi.get(), h);
    int running = 1;
    bool stopped_by_cancel = false;
    // The stall clock is ours rather than libcurl's low-speed limit, whose
    // speed is averaged over several seconds and so ends a stall late.
    ex.last_activity = Clock::now();
    while (true) {
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) {
            out.code = CURLE_RECV_ERROR;
            out.error_text = curl_multi_strerror(mc);
            curl_multi_remove_handle(multi.get(), h);
            return out;
        }
        if (running == 0)
            break;
        if (ex.cancel->load(std::memory_order_acquire)) {
            stopped_by_cancel = true;
            break;
        }
        if (Clock::now() - ex.last_activity >= options.stall_timeout) {
            ex.stalled = true;
            out.code = CURLE_OPERATION_TIMEDOUT;
            curl_multi_remove_handle(multi.get(), h);
            return out;
        }
        curl_multi_poll(multi.get(), nullptr, 0, poll_slice_ms, nullptr);
    }
    if (stopped_by_cancel) {
        ex.cancelled = true;
        out.code = CURLE_ABORTED_BY_CALLBACK;
    } else {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg == CURLMSG_DONE)
                out.code = msg->data.result;
        }
    }
    long status = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0)
        ex.status = status;
    char* location = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
        out.redirect = location;
    if (out.code != CURLE_OK)
        out.error_text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(out.code));
    curl_multi_remove_handle(multi.get(), h);
    return out;
}

// Ends a transfer whose body arrived in full or ended early: closes the file,
// sends the last progress event, checks the size and moves the file in place.
Result<void> complete(Exchange& ex, std::string const& filename)
{
    // The bytes must be on disk before the rename makes the file look complete.
    if (::fdatasync(ex.file.get()) != 0 && errno != EINVAL)
        return Error::from_errno("could not flush " + ex.part_name, errno);
    if (ex.file.close_checked() != 0)
        return Error::from_errno("could not close " + ex.part_name, errno);
    emit_progress(ex);
    uint64_t size = file_size_at(ex.dirfd, ex.part_name).value_or(0);
    if (size != ex.expected)
        return Error(incomplete_text(size, ex.expected));
    if (::renameat(ex.dirfd, ex.part_name.c_str(), ex.dirfd, filename.c_str()) != 0)
        return Error::from_errno("could not rename " + ex.part_name + " to " + filename, errno);
    return base::ok();
}

Result<void> transfer(std::filesystem::path const& app_data, StartArgs const& args, std::string const& dir,
    std::atomic<bool> const& cancel, EventSink const& sink, Options const& options)
{
    if (!is_known_folder(dir))
        return Error("Unknown download folder: " + dir);
    if (!base::is_single_component(args.filename))
        return Error("Invalid file name: " + args.filename);
    if (args.expected_size > max_expected_size)
        return Error("Invalid expected size: " + std::to_string(args.expected_size));
    if (app_data.empty() || !app_data.is_absolute())
        return Error("app-data folder is not an absolute path: " + app_data.string());

    auto folder = app_data / dir;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return Error("could not create " + folder.string() + ": " + ec.message());
    Fd dirfd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd.valid())
        return Error::from_errno("could not open " + folder.string(), errno);

    if (file_size_at(dirfd.get(), args.filename) == args.expected_size)
        return base::ok();

    std::string part_name = args.filename + ".part";
    uint64_t offset = file_size_at(dirfd.get(), part_name).value_or(0);
    // A partial file that already holds the whole size (or more) can only be
    // wrong: asking for the rest would be answered 416 for ever.
    bool restarted = false;
    if (offset >= args.expected_size && offset > 0) {
        offset = 0;
        restarted = true;
    }

    init_curl_once();
    while (true) {
        Exchange ex;
        ex.id = args.id;
        ex.sink = &sink;
        ex.cancel = &cancel;
        ex.dirfd = dirfd.get();
        ex.part_name = part_name;
        ex.offset = offset;
        ex.expected = args.expected_size;

        std::string url = args.url;
        HopResult hop;
        for (int hops = 0;; ++hops) {
            if (auto allowed = check_address(url, options.loopback_http); !allowed.has_value())
                return allowed.error();
            ex.headers_done = false;
            ex.status = 0;
            hop = run_hop(ex, url, options);
            if (ex.cancelled)
                return Error(cancelled_text);
            if (ex.stalled)
                return Error("Download stalled: nothing received for "
                    + std::to_string(options.stall_timeout.count()) + " seconds. Resume to continue.");
            if (ex.failure)
                return Error(*ex.failure);
            bool redirect = ex.headers_done && ex.status >= 300 && ex.status <= 399 && !hop.redirect.empty();
            if (!redirect)
                break;
            if (hops + 1 > max_redirects)
                return Error("Maximum (" + std::to_string(max_redirects) + ") redirects followed");
            url = hop.redirect;
        }

        if (!ex.headers_done)
            return Error(hop.error_text.empty() ? std::string(curl_easy_strerror(hop.code)) : hop.error_text);
        if (ex.status < 200 || ex.status > 299) {
            if (ex.status == 416 && offset > 0 && !restarted) {
                // The partial file does not fit what the server holds now.
                offset = 0;
                restarted = true;
                continue;
            }
            return Error("Download failed with HTTP " + std::to_string(ex.status));
        }
        if (ex.overflow) {
            ex.file.reset();
            return Error(incomplete_text(file_size_at(dirfd.get(), part_name).value_or(0), args.expected_size));
        }
        // A body shorter than its announced length is an early end, told by
        // the size check like any other short file.
        if (hop.code != CURLE_OK && hop.code != CURLE_PARTIAL_FILE)
            return Error(hop.error_text);
        if (!ex.opened)
            return Error("background task failed");
        return complete(ex, args.filename);
    }
}

} // namespace


Result<void> check_address(std::string const& url, LoopbackHttp loopback_http)
{
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    if (!u)
        return Error("Download refused: out of memory");
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return Error("Download refused: not a valid address");
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
    std::string s = scheme ? scheme : "";
    std::string h = host ? host : "";
    curl_free(scheme);
    curl_free(host);
    if (s == "https" && !h.empty())
        return base::ok();
    if (s == "http" && h == "127.0.0.1" && loopback_http == LoopbackHttp::Allowed)
        return base::ok();
    return Error("Download refused: " + s + "://" + h + " is not an https address");
}

Result<void> start(DownloadState& state, std::filesystem::path const& app_data, StartArgs const& args,
    EventSink const& sink, Options const& options)
{
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(state.mutex);
        if (state.poisoned)
            return Error(poisoned_lock_text);
        if (state.active.contains(args.id))
            return Error(already_downloading_text);
        try {
            state.active.emplace(args.id, flag);
        } catch (...) {
            state.poisoned = true;
            return Error(poisoned_lock_text);
        }
    }

    Result<void> outcome = [&]() -> Result<void> {
        try {
            return transfer(app_data, args, args.dir.value_or("models"), *flag, sink, options);
        } catch (...) {
            return Error("background task failed");
        }
    }();

    {
        std::lock_guard lock(state.mutex);
        if (!state.poisoned)
            state.active.erase(args.id);
    }

    bool cancelled = flag->load(std::memory_order_acquire);
    OrderedJson finished;
    if (outcome.has_value())
        finished = { { "id", args.id }, { "ok", true }, { "cancelled", false }, { "error", nullptr } };
    else if (cancelled)
        finished = { { "id", args.id }, { "ok", false }, { "cancelled", true }, { "error", nullptr } };
    else
        finished = { { "id", args.id }, { "ok", false }, { "cancelled", false }, { "error", outcome.error().text() } };
    emit(sink, finished_event, finished);
    return base::ok();
}

Result<void> cancel(DownloadState& state, std::string const& id)
{
    std::lock_guard lock(state.mutex);
    if (state.poisoned)
        return Error(poisoned_lock_text);
    if (auto it = state.active.find(id); it != state.active.end())
        it->second->store(true, std::memory_order_release);
    return base::ok();
}

} // namespace download
