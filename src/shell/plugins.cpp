#include "shell/plugins.h"

#include "shell/fs_scope.h"

#include "base/fd.h"
#include "base/files.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace shell {

namespace {

Result<std::string> string_arg(Json const& args, char const* key)
{
    if (!args.is_object() || !args.contains(key) || !(*args.find(key)).is_string())
        return Error(std::string("missing text argument `") + key + "`");
    return args[key].get<std::string>();
}

// ---- file access ------------------------------------------------------------

Result<ScopedPath> checked_path(App& app, Json const& args, std::string_view op)
{
    auto text = string_arg(args, "path");
    if (!text)
        return text.error();
    auto path = split_scoped_path(text.value());
    if (!path)
        return Error("fs " + std::string(op) + " refused: " + path.error().text());
    if (!app.context().permissions.fs_allowed(path->folder, op))
        return Error("fs " + std::string(op) + " refused: " + text.value() + " is outside the allowed folders");
    return path;
}

Json stat_json(struct stat const& st)
{
    return Json { { "size", static_cast<uint64_t>(st.st_size) },
                  { "isFile", S_ISREG(st.st_mode) },
                  { "isDirectory", S_ISDIR(st.st_mode) },
                  { "mtime", static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000 } };
}

// Writes a file beneath its folder through a temporary name and a rename,
// so a reader never sees half a file.
Result<void> write_scoped(std::filesystem::path const& root, ScopedPath const& path, std::string_view bytes)
{
    std::string leaf;
    auto parent = open_scoped_parent(root, path, leaf);
    if (!parent)
        return parent.error();
    // O_PATH descriptors cannot create files; reopen the folder for real.
    base::Fd dir(::openat(parent.value(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ::close(parent.value());
    if (!dir.valid())
        return Error::from_errno("open folder of " + path.rest, errno);
    if (auto w = base::write_file_atomically_at(dir.get(), leaf, bytes); !w)
        return Error("write " + path.rest + ": " + w.error().text());
    return ok();
}

// Runs a file command's disk work on the blocking pool; the answer reaches
// the page on the main thread through the responder. The call's raw bytes
// are copied, since they belong to the call.
void on_blocking_pool(App& app, std::function<void()> work)
{
    app.blocking().spawn([guard = app.disk_work(), work = std::move(work)] { work(); });
}

void fs_command(Plugin& p, std::string const& op,
                std::function<Result<Json>(App&, ScopedPath const&, Json const&, Bytes const*)> fn)
{
    p.commands[op] = [op, fn](App& app, Json const& args, std::shared_ptr<Responder> reply, Bytes const* body) {
        auto path = checked_path(app, args, op);
        if (!path) {
            reply->error(path.error().text());
            return;
        }
        std::shared_ptr<Bytes const> bytes = body ? std::make_shared<Bytes const>(*body) : nullptr;
        on_blocking_pool(app, [&app, fn, path = std::move(path.value()), args, bytes, reply] {
            reply->result(fn(app, path, args, bytes.get()));
        });
    };
}

} // namespace

Plugin fs_plugin()
{
    Plugin p;
    p.name = "fs";
    fs_command(p, "exists", [](App& app, ScopedPath const& path, Json const&, Bytes const*) -> Result<Json> {
        auto fd = open_scoped(app.paths().app_data, path, O_PATH);
        if (fd) {
            ::close(fd.value());
            return Json(true);
        }
        return Json(false);
    });
    fs_command(p, "stat", [](App& app, ScopedPath const& path, Json const&, Bytes const*) -> Result<Json> {
        auto fd = open_scoped(app.paths().app_data, path, O_PATH);
        if (!fd)
            return fd.error();
        struct stat st {};
        int r = ::fstat(fd.value(), &st);
        ::close(fd.value());
        if (r != 0)
            return Error::from_errno("stat", errno);
        return stat_json(st);
    });
    fs_command(p, "remove", [](App& app, ScopedPath const& path, Json const&, Bytes const*) -> Result<Json> {
        std::string leaf;
        auto dir = open_scoped_parent(app.paths().app_data, path, leaf);
        if (!dir)
            return dir.error();
        int r = ::unlinkat(dir.value(), leaf.c_str(), 0);
        if (r != 0 && errno == EISDIR)
            r = ::unlinkat(dir.value(), leaf.c_str(), AT_REMOVEDIR);
        int err = errno;
        ::close(dir.value());
        if (r != 0)
            return Error::from_errno("remove " + path.folder + "/" + path.rest, err);
        return Json(nullptr);
    });
    fs_command(p, "mkdir", [](App& app, ScopedPath const& path, Json const&, Bytes const*) -> Result<Json> {
        // The top folder is made here; deeper folders one level at a time,
        // each beneath the one before.
        std::error_code ec;
        std::filesystem::create_directories(app.paths().app_data, ec);
        if (::mkdirat(AT_FDCWD, (app.paths().app_data / path.folder).c_str(), 0755) != 0 && errno != EEXIST)
            return Error::from_errno("mkdir " + path.folder, errno);
        std::string done;
        size_t start = 0;
        while (start < path.rest.size()) {
            size_t end = path.rest.find('/', start);
            if (end == std::string::npos)
                end = path.rest.size();
            std::string part = path.rest.substr(start, end - start);
            auto dir = open_scoped(app.paths().app_data, { path.folder, done }, O_PATH | O_DIRECTORY);
            if (!dir)
                return dir.error();
            int r = ::mkdirat(dir.value(), part.c_str(), 0755);
            int err = errno;
            ::close(dir.value());
            if (r != 0 && err != EEXIST)
                return Error::from_errno("mkdir " + part, err);
            done += (done.empty() ? "" : "/") + part;
            start = end + 1;
        }
        return Json(nullptr);
    });
    fs_command(p, "read-dir", [](App& app, ScopedPath const& path, Json const&, Bytes const*) -> Result<Json> {
        auto fd = open_scoped(app.paths().app_data, path, O_RDONLY | O_DIRECTORY);
        if (!fd)
            return fd.error();
        DIR* d = ::fdopendir(fd.value());
        if (!d) {
            ::close(fd.value());
            return Error::from_errno("read folder", errno);
        }
        Json out = Json::array();
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            out.push_back({ { "name", name }, { "isFile", e->d_type == DT_REG }, { "isDirectory", e->d_type == DT_DIR } });
        }
        ::closedir(d);
        return out;
    });
    fs_command(p, "read-text-file", [](App& app, ScopedPath const& path, Json const&, Bytes const*) -> Result<Json> {
        auto fd = open_scoped(app.paths().app_data, path, O_RDONLY);
        if (!fd)
            return fd.error();
        auto bytes = base::read_all(fd.value());
        ::close(fd.value());
        if (!bytes)
            return bytes.error();
        return Json(std::string(bytes->begin(), bytes->end()));
    });
    fs_command(p, "write-text-file", [](App& app, ScopedPath const& path, Json const& args, Bytes const*) -> Result<Json> {
        auto contents = string_arg(args, "contents");
        if (!contents)
            return contents.error();
        if (auto w = write_scoped(app.paths().app_data, path, contents.value()); !w)
            return w.error();
        return Json(nullptr);
    });
    // Both names in one folder of the scope, each resolved beneath it.
    p.commands["rename"] = [](App& app, Json const& args, std::shared_ptr<Responder> reply, Bytes const* body) {
        Json from_args = { { "path", args.value("from", Json()) } };
        Json to_args = { { "path", args.value("to", Json()) } };
        auto from = checked_path(app, from_args.is_object() ? from_args : Json::object(), "rename");
        auto to = checked_path(app, to_args, "rename");
        if (!from)
            return reply->error(from.error().text());
        if (!to)
            return reply->error(to.error().text());
        if (from->folder != to->folder)
            return reply->error("fs rename refused: both names must be in one folder");
        on_blocking_pool(app, [&app, from = from.value(), to = to.value(), reply] {
            std::string from_leaf, to_leaf;
            auto from_dir = open_scoped_parent(app.paths().app_data, from, from_leaf);
            if (!from_dir)
                return reply->error(from_dir.error().text());
            auto to_dir = open_scoped_parent(app.paths().app_data, to, to_leaf);
            if (!to_dir) {
                ::close(from_dir.value());
                return reply->error(to_dir.error().text());
            }
            int r = ::renameat(from_dir.value(), from_leaf.c_str(), to_dir.value(), to_leaf.c_str());
            int err = errno;
            ::close(from_dir.value());
            ::close(to_dir.value());
            if (r != 0)
                return reply->error(Error::from_errno("rename " + from.rest, err).text());
            reply->json(nullptr);
        });
    };
    // Binary reads answer raw bytes.
    p.commands["read-file"] = [](App& app, Json const& args, std::shared_ptr<Responder> reply, Bytes const* body) {
        auto path = checked_path(app, args, "read-file");
        if (!path)
            return reply->error(path.error().text());
        on_blocking_pool(app, [&app, path = path.value(), reply] {
            auto fd = open_scoped(app.paths().app_data, path, O_RDONLY);
            if (!fd)
                return reply->error(fd.error().text());
            auto bytes = base::read_all(fd.value());
            ::close(fd.value());
            if (!bytes)
                return reply->error(bytes.error().text());
            reply->bytes(bytes.value());
        });
    };
    // Binary writes take the call's raw bytes, or base64 text in `data`.
    fs_command(p, "write-file", [](App& app, ScopedPath const& path, Json const& args, Bytes const* raw) -> Result<Json> {
        if (raw) {
            if (auto w = write_scoped(app.paths().app_data, path, std::string_view(reinterpret_cast<char const*>(raw->data()), raw->size())); !w)
                return w.error();
            return Json(nullptr);
        }
        auto data = string_arg(args, "data");
        if (!data)
            return data.error();
        gsize len = 0;
        guchar* decoded = g_base64_decode(data->c_str(), &len);
        std::string bytes(reinterpret_cast<char*>(decoded), len);
        g_free(decoded);
        if (auto w = write_scoped(app.paths().app_data, path, bytes); !w)
            return w.error();
        return Json(nullptr);
    });
    return p;
}

// ---- link opener ------------------------------------------------------------------

Plugin opener_plugin()
{
    Plugin p;
    p.name = "opener";
    p.commands["open-url"] = [](App& app, Json const& args, std::shared_ptr<Responder> reply, Bytes const* body) {
        auto url = string_arg(args, "url");
        if (!url)
            return reply->error(url.error().text());
        if (!app.context().permissions.opener_allowed(url.value()))
            return reply->error("opener refused: " + url.value() + " is not a web, mail or phone address");
        GError* err = nullptr;
        // The system's default handler, never a shell.
        if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &err)) {
            std::string text = err ? err->message : "unknown error";
            g_clear_error(&err);
            return reply->error("could not open " + url.value() + ": " + text);
        }
        reply->json(nullptr);
    };
    return p;
}

// ---- HTTP ---------------------------------------------------------------------

Plugin http_plugin()
{
    Plugin p;
    p.name = "http";
    p.commands["fetch"] = [](App& app, Json const& args, std::shared_ptr<Responder> reply, Bytes const*) {
        auto url = string_arg(args, "url");
        if (!url)
            return reply->error(url.error().text());
        if (!app.context().permissions.http_allowed(url.value()))
            return reply->error("http fetch refused: " + url.value() + " is outside the allowed addresses");
        std::string method = args.value("method", "GET");
        std::string body = args.value("body", "");
        app.blocking().spawn([url = url.value(), method, body, reply] {
            CURL* curl = curl_easy_init();
            if (!curl)
                return reply->error("could not start a request");
            std::string out;
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
            if (!body.empty())
                curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
            curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
                static_cast<std::string*>(u)->append(d, s * n);
                return s * n;
            });
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
            CURLcode rc = curl_easy_perform(curl);
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_cleanup(curl);
            if (rc != CURLE_OK)
                return reply->error(std::string("request failed: ") + curl_easy_strerror(rc));
            reply->json({ { "status", status }, { "body", out } });
        });
    };
    return p;
}

// ---- paths and process ----------------------------------------------------------

Plugin path_plugin()
{
    Plugin p;
    p.name = "path";
    auto folder = [](std::filesystem::path Paths::*which) {
        return [which](App& app, Json const&, std::shared_ptr<Responder> reply, Bytes const*) {
            reply->json((app.paths().*which).string());
        };
    };
    p.commands["app-data-dir"] = folder(&Paths::app_data);
    p.commands["app-cache-dir"] = folder(&Paths::app_cache);
    p.commands["resource-dir"] = folder(&Paths::resources);
    return p;
}

Plugin process_plugin()
{
    Plugin p;
    p.name = "process";
    p.commands["restart"] = [](App& app, Json const&, std::shared_ptr<Responder> reply, Bytes const* body) {
        reply->json(nullptr);
        app.request_restart();
    };
    // No exit command: the page cannot end the process.
    return p;
}

} // namespace shell
