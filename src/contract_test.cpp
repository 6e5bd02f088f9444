// The native side of the shared command list (config/commands.json): the
// dispatcher routes exactly the listed commands not marked "native": false,
// the menu sends exactly the listed "menu:" events, and a download's
// finished event carries the listed keys in their order. The page's side
// is ui/shell/contract.test.ts.

#include "download.h"
#include "lib.h"
#include "menu.h"

#include "shell/test_app.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

namespace {

// The file is parsed on the first call and kept for the later ones; if it is absent or malformed,
// parse throws in the test that asked. The document is const, so looking up a key with [] cannot
// add it, and the key must exist.
nlohmann::json const& contract()
{
    static nlohmann::json const doc = [] {
        std::ifstream in(std::string(KELO_SOURCE_DIR) + "/config/commands.json");
        return nlohmann::json::parse(in);
    }();
    return doc;
}

std::set<std::string> listed_events(std::string_view prefix)
{
    std::set<std::string> out;
    for (auto const& [name, payload] : contract()["events"].items())
        if (name.starts_with(prefix))
            out.insert(name);
    return out;
}

TEST(Contract, TheDispatcherRoutesExactlyTheListedNativeCommands)
{
    std::set<std::string> routed;
    for (auto const& c : lib::command_table())
        routed.insert(std::string(c.name));
    std::set<std::string> listed;
    // A command without a "native" key counts as native; an explicit false leaves it out.
    for (auto const& [name, shape] : contract()["commands"].items())
        if (shape.value("native", true))
            listed.insert(name);
    EXPECT_EQ(routed, listed);
}

TEST(Contract, TheMenuSendsExactlyTheListedMenuEvents)
{
    test_support::TempDir tmp { "kelo-contract" };
    shell::TestApp app { tmp.path };
    auto built = menu::build(app);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    std::set<std::string> sent;
    for (auto const& submenu : built.value().submenus)
        for (auto const& item : submenu.items)
            if (item.kind == shell::MenuItem::Kind::Custom) {
                // The item's id goes through the real routing, and the newest event recorded by
                // the app is taken as its result. The set folds items that send the same event
                // into one.
                lib::route_menu_event(app, item.id);
                ASSERT_FALSE(app.events.empty());
                EXPECT_TRUE(app.events.back().second.is_null());
                sent.insert(app.events.back().first);
            }
    EXPECT_EQ(sent, listed_events("menu:"));
}

TEST(Contract, AFinishedDownloadCarriesTheListedKeys)
{
    test_support::TempDir tmp { "kelo-contract" };
    download::DownloadState state;
    // ordered_json keeps keys as they were inserted; plain json would sort them and the order
    // check below would mean nothing.
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    // Nothing listens on port 1: the transfer fails at once.
    download::StartArgs args { "m1", "http://127.0.0.1:1/x.gguf", "x.gguf", 10, std::nullopt };
    // start runs the transfer on this thread, so the events are complete when it returns. It
    // reports success even though the transfer fails, because that failure travels in the finished
    // event.
    auto r = download::start(state, tmp.path, args,
                             [&](std::string const& name, nlohmann::ordered_json const& payload) { events.emplace_back(name, payload); });
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_FALSE(events.empty());
    // The finished event is sent after the transfer has ended, so it is the last one. Its keys are
    // the same for success, cancel and failure, which lets a failed download stand for all three.
    auto const& [name, payload] = events.back();
    EXPECT_EQ(name, download::finished_event);
    std::vector<std::string> keys;
    for (auto const& [key, value] : payload.items())
        keys.push_back(key);
    EXPECT_EQ(keys, contract()["events"][download::finished_event].get<std::vector<std::string>>());
    EXPECT_TRUE(contract()["events"].contains(download::progress_event));
}

} // namespace
