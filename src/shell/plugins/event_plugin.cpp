#include "shell/plugins/arguments.h"
#include "shell/plugins/page_plugins.h"

#include <atomic>
#include <mutex>
#include <set>

namespace shell {

bool valid_event_name(std::string_view name)
{
    if (name.empty() || name.size() > 128)
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/'
            || c == ':' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

namespace {

Result<std::string> event_arg(Json const& args)
{
    auto name = string_arg(args, "event");
    if (!name)
        return name.error();
    if (!valid_event_name(name.value()))
        return Error("invalid event name `" + name.value() + "`: use letters, digits and - / : _ only");
    return name;
}

// The page keeps its handlers itself (the bridge script); the shell keeps
// which registrations are live, so an unlisten of an unknown id is told apart.
struct Registrations {
    std::mutex lock;
    std::set<std::pair<std::string, uint64_t>> live;
    std::atomic<uint64_t> next { 1 };
};

} // namespace

Plugin event_plugin()
{
    auto regs = std::make_shared<Registrations>();
    Plugin p;
    p.name = "event";
    p.commands["listen"] = [regs](App&, Json const& args, std::shared_ptr<Responder> reply, Bytes const*) {
        auto name = event_arg(args);
        if (!name)
            return reply->error(name.error().text());
        uint64_t id = regs->next++;
        std::lock_guard g(regs->lock);
        regs->live.emplace(name.value(), id);
        reply->json(id);
    };
    p.commands["unlisten"] = [regs](App&, Json const& args, std::shared_ptr<Responder> reply, Bytes const*) {
        auto name = event_arg(args);
        if (!name)
            return reply->error(name.error().text());
        if (!args.contains("eventId") || !args["eventId"].is_number_unsigned())
            return reply->error("missing number argument `eventId`");
        std::lock_guard g(regs->lock);
        if (regs->live.erase({ name.value(), args["eventId"].get<uint64_t>() }) == 0)
            return reply->error("no listener " + std::to_string(args["eventId"].get<uint64_t>()) + " for " + name.value());
        reply->json(nullptr);
    };
    auto emit = [](App& app, Json const& args, std::shared_ptr<Responder> const& reply) {
        auto name = event_arg(args);
        if (!name)
            return reply->error(name.error().text());
        app.emit(name.value(), args.contains("payload") ? args["payload"] : Json(nullptr));
        reply->json(nullptr);
    };
    p.commands["emit"] = [emit](App& app, Json const& args, std::shared_ptr<Responder> reply, Bytes const*) { emit(app, args, reply); };
    // One window only: a target other than it reaches no one and is refused.
    p.commands["emit-to"] = [emit](App& app, Json const& args, std::shared_ptr<Responder> reply, Bytes const*) {
        auto target = string_arg(args, "target");
        if (!target)
            return reply->error(target.error().text());
        if (!app.window(target.value()))
            return reply->error("no window " + target.value() + " to emit to");
        emit(app, args, reply);
    };
    return p;
}

} // namespace shell
