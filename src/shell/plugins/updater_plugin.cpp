/*
 * Lets the page find, install and drop an update while holding only a number for it. `check`
 * stores the release it finds in a shared table and returns its `rid`; `download-and-install`
 * looks that number up, and `close` erases it. The table and the backend sit in shared pointers
 * captured by the commands and their tasks, so they outlast the function that builds the plug-in.
 * Both slow calls run on pool threads, so the table is reached only under its mutex.
 */
#include "shell/plugins/updater_plugin.h"

#include <atomic>
#include <map>
#include <mutex>

namespace shell {

namespace {

// The releases the page holds, by handle.
struct Held {
    std::mutex mutex;
    uint64_t next = 1;                               // guarded by `mutex`
    std::map<uint64_t, update::Release> releases;    // guarded by `mutex`
    std::atomic<bool> installing { false };
};

// Gives nothing for a missing `rid`, a string or a fraction such as 1.5. The sign is tested before
// the unsigned read, because -1 would otherwise turn into a huge handle.
std::optional<uint64_t> rid_arg(Json const& args)
{
    if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_integer() || args["rid"].get<int64_t>() < 0)
        return std::nullopt;
    return args["rid"].get<uint64_t>();
}

} // namespace

Plugin updater_plugin(UpdaterBackend backend)
{
    auto held = std::make_shared<Held>();
    auto shared = std::make_shared<UpdaterBackend>(std::move(backend));
    Plugin p;
    p.name = "updater";
    p.commands["check"] = [held, shared](App& app, Json const&, std::shared_ptr<Responder> reply, Bytes const*) {
        app.blocking().spawn([&app, held, shared, reply] {
            update::Transfer transfer;
            transfer.loopback_http = app.context().services_kind == "local";
            auto found = shared->check(app.context(), transfer);
            if (!found)
                return reply->error(found.error().text());
            if (!found->has_value())
                return reply->json(nullptr);
            update::Release const& release = **found;
            uint64_t rid = 0;
            {
                // The lock covers only the table, not the network check before it. Numbers count
                // up from 1 and are not reused after `close`; a second check that finds the same
                // version gets a new handle, and the old one stays held.
                std::lock_guard lock(held->mutex);
                rid = held->next++;
                held->releases[rid] = release;
            }
            reply->json(OrderedJson { { "rid", rid }, { "version", release.version },
                { "currentVersion", app.context().version_text }, { "body", release.notes } });
        });
    };
    p.commands["download-and-install"] = [held, shared](App& app, Json const& args, std::shared_ptr<Responder> reply, Bytes const*) {
        auto rid = rid_arg(args);
        if (!rid)
            return reply->error("missing number argument `rid`");
        // The release is copied out under the lock, so a `close` during the download cannot take
        // it away from the running install.
        std::optional<update::Release> release;
        {
            std::lock_guard lock(held->mutex);
            if (auto it = held->releases.find(*rid); it != held->releases.end())
                release = it->second;
        }
        if (!release)
            return reply->error("no update is held under " + std::to_string(*rid));
        // `exchange` tests and sets in one step, so two racing calls cannot both start. It comes
        // after the lookup so that an unknown `rid` returns without leaving the flag set.
        if (held->installing.exchange(true))
            return reply->error(already_installing_text);
        app.tasks().spawn([&app, held, shared, reply, rid = *rid, release = std::move(*release)] {
            // Without a `key` the event carries just `rid` and `event`; with a key but no number
            // the value is null, as for "Started" when the length is unknown.
            auto event = [&app, rid](char const* kind, char const* key, std::optional<uint64_t> n) {
                OrderedJson payload { { "rid", rid }, { "event", kind } };
                if (key)
                    payload[key] = n ? OrderedJson(*n) : OrderedJson(nullptr);
                app.emit(update::progress_event, payload);
            };
            update::Transfer transfer;
            transfer.loopback_http = app.context().services_kind == "local";
            transfer.started = [&](std::optional<uint64_t> length) { event("Started", "contentLength", length); };
            transfer.progress = [&](uint64_t n) { event("Progress", "chunkLength", n); };
            auto r = shared->install(app.context(), release, transfer);
            if (r)
                event("Finished", nullptr, std::nullopt);
            // Cleared before the answer goes out, so a page that retries as soon as it hears of a
            // failure is not told that an install is still running.
            held->installing.store(false);
            if (!r)
                return reply->error(r.error().text());
            reply->json(nullptr);
        });
    };
    p.commands["close"] = [held](App&, Json const& args, std::shared_ptr<Responder> reply, Bytes const*) {
        auto rid = rid_arg(args);
        if (!rid)
            return reply->error("missing number argument `rid`");
        std::lock_guard lock(held->mutex);
        held->releases.erase(*rid);
        reply->json(nullptr);
    };
    return p;
}

} // namespace shell
