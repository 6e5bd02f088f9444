// An App without a display for tests: events are recorded, work for the main
// thread runs at once, and the folders point at a temporary directory.
#pragma once

#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/compiled_texts.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace shell {

class TestApp final : public App {
public:
    explicit TestApp(std::filesystem::path root)
    {
        auto ctx = build_context(compiled::config_json, compiled::permissions_json, "local", {});
        m_context = std::move(ctx.value());
        m_paths = { root / "data", root / "data", root / "cache", root / "resources" };
        std::filesystem::create_directories(m_paths.app_data);
    }

    void set_invoke(InvokeHandler h) { m_invoke = std::move(h); }
    void add_plugin(Plugin p) { m_plugins.push_back(std::move(p)); }
    template<typename T>
    void add_state(std::shared_ptr<T> s) { m_states[std::type_index(typeid(T))] = std::move(s); }

    void emit(std::string const& name, OrderedJson const& payload) override
    {
        std::lock_guard lock(m_lock);
        events.emplace_back(name, payload);
        event_texts.emplace_back(name, to_json_text(payload));
    }
    void run_on_main(std::function<void()> fn) override { fn(); }
    WindowHandle* window(std::string_view) override { return nullptr; }
    Result<std::vector<Monitor>> monitors() override { return std::vector<Monitor>(); }
    Result<void> set_menu(Menu const&) override { return ok(); }
    void request_exit() override { exit_requested = true; }
    void request_restart() override { restart_requested = true; }

    std::mutex m_lock;
    std::vector<std::pair<std::string, Json>> events;
    // The same events as the page receives them: keys in the order sent.
    std::vector<std::pair<std::string, std::string>> event_texts;
    bool exit_requested = false;
    bool restart_requested = false;
};

// What a responder received, waitable from the test thread.
struct Answered {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    Responder::Kind kind {};
    std::string body;

    std::shared_ptr<Responder> responder()
    {
        return std::make_shared<Responder>([this](Responder::Kind k, std::string b) {
            std::lock_guard g(lock);
            kind = k;
            body = std::move(b);
            done = true;
            cv.notify_all();
        });
    }

    bool wait(int ms = 5000)
    {
        std::unique_lock g(lock);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return done; });
    }

    // The JSON answer, or the error text as a JSON string.
    Json value() const { return Json::parse(body); }
};

} // namespace shell
