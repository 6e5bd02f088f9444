/*
 * Sends event, application and window commands through the test application's dispatch, the way a
 * page would, and checks the answers. Each call goes through one helper that waits for the answer
 * and folds it into a small JSON object. Emitted events are recorded in app.events instead of
 * reaching a page, and there is no window, so window commands can only show how they fail. Two
 * plain functions, for the colour scheme and for event names, are checked directly.
 */
#include "shell/appearance.h"
#include "shell/plugins/page_plugins.h"
#include "shell/test_app.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using shell::ColorScheme;

// One row of inputs and the scheme they lead to. answered is separate from portal because a portal
// that replies without a value is treated differently from no portal at all.
struct Scheme {
    std::optional<uint32_t> portal;
    bool answered;
    bool gtk_dark;
    ColorScheme expected;
};

TEST(ColorScheme, PortalFirstThenGtk)
{
    // The second row shows the portal winning over GTK: 2 gives Light although GTK says dark. The
    // fourth and the last row differ only in answered: with a reply the default is Dark, without
    // one GTK's flag decides and gives Light.
    for (auto const& c : std::vector<Scheme> {
             { 1u, true, false, ColorScheme::Dark },
             { 2u, true, true, ColorScheme::Light },
             { 0u, true, false, ColorScheme::Dark },      // no preference: the default
             { std::nullopt, true, false, ColorScheme::Dark }, // a portal without the key
             { 7u, true, false, ColorScheme::Dark },      // an unknown value is no preference
             { std::nullopt, false, true, ColorScheme::Dark }, // no portal: GTK's flag
             { std::nullopt, false, false, ColorScheme::Light },
         })
        EXPECT_EQ(shell::resolve_color_scheme(c.portal, c.answered, c.gtk_dark), c.expected)
            << (c.portal ? std::to_string(*c.portal) : "none") << " answered=" << c.answered << " gtk=" << c.gtk_dark;
    EXPECT_STREQ(shell::color_scheme_name(ColorScheme::Light), "light");
    EXPECT_STREQ(shell::color_scheme_name(ColorScheme::Dark), "dark");
}

TEST(EventNames, OnlyPlainNames)
{
    // Colon, slash, hyphen, underscore and digits are accepted besides letters.
    for (char const* good : { "menu:new-chat", "download://finished", "a", "x_y-z/1" })
        EXPECT_TRUE(shell::valid_event_name(good)) << good;
    // The 129 letters are refused for their length alone, since a single "a" passes above.
    for (std::string bad : { std::string(), std::string("a b"), std::string("<script>"), std::string("é"), std::string(129, 'a'),
                             std::string("a\nb") })
        EXPECT_FALSE(shell::valid_event_name(bad)) << bad;
}

struct PagePlugins : ::testing::Test {
    test_support::TempDir tmp;
    shell::TestApp app { tmp.path };
    void SetUp() override
    {
        app.add_plugin(shell::event_plugin());
        app.add_plugin(shell::app_plugin());
        app.add_plugin(shell::window_plugin());
    }
    // Waits for the answer and returns { ok, value }. For a refused or failed call the value is
    // the error message, which is why tests can compare it with text. The wait is an EXPECT
    // because gtest's ASSERT macros cannot be used in a function that returns a value.
    Json call(std::string const& name, Json args = Json::object(), shell::PageOrigin origin = shell::PageOrigin::Local)
    {
        shell::Answered a;
        app.dispatch({ name, std::move(args), a.responder() }, "main", origin);
        EXPECT_TRUE(a.wait()) << name;
        return { { "ok", a.kind != shell::Responder::Kind::Error }, { "value", a.value() } };
    }
};

TEST_F(PagePlugins, EmitReachesEveryListenerWithItsPayload)
{
    auto r = call("plugin:event|emit", { { "event", "chat:renamed" }, { "payload", { { "id", "c1" } } } });
    EXPECT_EQ(r["ok"], true);
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].first, "chat:renamed");
    EXPECT_EQ(app.events[0].second, (Json { { "id", "c1" } }));
    // A name with a space is refused and must record nothing; the count at the end of the test,
    // still 1, covers this call and the two after it.
    EXPECT_EQ(call("plugin:event|emit", { { "event", "a b" } })["ok"], false);
    EXPECT_EQ(call("plugin:event|emit", Json::object())["value"], "missing text argument `event`");
    // The test application has no window to emit to.
    auto to = call("plugin:event|emit-to", { { "target", "other" }, { "event", "x" } });
    EXPECT_EQ(to["value"], "no window other to emit to");
    EXPECT_EQ(app.events.size(), 1u);
}

TEST_F(PagePlugins, ListenAnswersAnIdThatUnlistenTakesOnce)
{
    auto first = call("plugin:event|listen", { { "event", "menu:new-chat" } });
    // The same event again gives a different id, so an id stands for one listener and not for the
    // event.
    auto second = call("plugin:event|listen", { { "event", "menu:new-chat" } });
    ASSERT_EQ(first["ok"], true);
    EXPECT_NE(first["value"], second["value"]);
    Json args { { "event", "menu:new-chat" }, { "eventId", first["value"] } };
    EXPECT_EQ(call("plugin:event|unlisten", args)["ok"], true);
    // The first call used the id up, so repeating it fails.
    EXPECT_EQ(call("plugin:event|unlisten", args)["ok"], false);
    // This id is still in use; the call fails because the event named with it is not the one it
    // was given for.
    EXPECT_EQ(call("plugin:event|unlisten", { { "event", "other" }, { "eventId", second["value"] } })["ok"], false);
}

TEST_F(PagePlugins, AppIdentity)
{
    EXPECT_EQ(call("plugin:app|identifier")["value"], "ai.trykelo.desktop");
    // Compared with the application's own context, so the test holds whatever name is configured.
    EXPECT_EQ(call("plugin:app|name")["value"], app.context().product_name);
    EXPECT_EQ(call("plugin:app|version")["value"], app.context().version_text);
    // Not granted to the page, or from a page the shell did not serve.
    EXPECT_EQ(call("plugin:app|identifier", Json::object(), shell::PageOrigin::Remote)["ok"], false);
}

TEST_F(PagePlugins, WindowCommandsNeedTheWindow)
{
    auto r = call("plugin:window|start-dragging");
    EXPECT_EQ(r["ok"], false);
    // This message comes from the command itself, which shows that the permission check let the
    // call through.
    EXPECT_EQ(r["value"], "window not found");
    // Moving or closing the window is not granted to the page at all.
    EXPECT_EQ(call("plugin:window|set-position", { { "x", 0 }, { "y", 0 } })["ok"], false);
}

} // namespace
