/*
 * Checks the menu that build returns, the events that handle_event sends and the icon compiled in
 * for the About panel. The menu tests run against a shell::TestApp, which supplies the context and
 * records emitted events for the test to read back. Items are flattened to one line of text each,
 * so a whole submenu compares as a list of strings. The last event test joins the two halves by
 * feeding the ids of the built menu back into handle_event.
 */
#include "menu.h"

#include "base/files.h"
#include "shell/test_app.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using K = shell::MenuItem::Kind;

// One line per item: its kind, id, text and shortcut.
std::string describe(shell::MenuItem const& item)
{
    // A new item kind needs an entry here before a menu uses it: at() throws std::out_of_range for
    // a kind that the map lacks.
    static std::map<K, char const*> const kinds = {
        { K::Custom, "custom" }, { K::Separator, "---" }, { K::About, "about" }, { K::Quit, "quit" },
        { K::Undo, "undo" },     { K::Redo, "redo" },     { K::Cut, "cut" },     { K::Copy, "copy" },
        { K::Paste, "paste" },   { K::SelectAll, "select-all" }, { K::Minimize, "minimize" },
        { K::Maximize, "maximize" }, { K::CloseWindow, "close-window" },
    };
    std::string line = kinds.at(item.kind);
    // Empty parts are left out with their separator, so Quit, which has neither id nor text, gives
    // "quit | CmdOrCtrl+Q".
    for (auto const* part : { &item.id, &item.text, &item.accelerator })
        if (!part->empty())
            line += " | " + *part;
    return line;
}

struct MenuTest : ::testing::Test {
    // Declared before app, whose constructor takes its path: members are built in this order and
    // destroyed in reverse, so the folder outlives the app.
    test_support::TempDir tmp { "kelo-menu" };
    shell::TestApp app { tmp.path };
};

TEST_F(MenuTest, SubmenusAndItemsInOrder)
{
    auto menu = menu::build(app);
    ASSERT_TRUE(menu.has_value()) << menu.error().text();
    struct Expected {
        char const* title;
        std::vector<std::string> items;
    };
    // Hide, Hide Others and Show All have no form on Linux desktops.
    Expected const expected[] = {
        { "Kelo", { "about | About Kelo", "custom | check-updates | Check for Updates\u2026", "---", "quit | CmdOrCtrl+Q" } },
        { "Edit", { "undo", "redo", "---", "cut", "copy", "paste", "select-all" } },
        { "View",
          { "custom | toggle-models | Models | CmdOrCtrl+K", "custom | new-chat | New Chat | CmdOrCtrl+N", "---",
            "custom | dictate | Dictate | CmdOrCtrl+D" } },
        { "Window", { "minimize", "maximize", "---", "close-window | CmdOrCtrl+W" } },
    };
    // Fatal on a mismatch, because the loop below indexes menu->submenus by the length of the
    // expected list.
    ASSERT_EQ(menu->submenus.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        auto const& sub = menu->submenus[i];
        EXPECT_EQ(sub.title, expected[i].title);
        std::vector<std::string> items;
        for (auto const& item : sub.items)
            items.push_back(describe(item));
        EXPECT_EQ(items, expected[i].items) << sub.title;
    }
    // The ellipsis is the one character U+2026, not three full stops.
    EXPECT_EQ(menu->submenus[0].items[1].text.substr(menu->submenus[0].items[1].text.size() - 3), "\xE2\x80\xA6");
}

TEST_F(MenuTest, AboutFields)
{
    auto menu = menu::build(app);
    ASSERT_TRUE(menu.has_value());
    auto const& about = menu->about;
    EXPECT_EQ(about.name, "Kelo");
    EXPECT_EQ(about.version, "420699c");
    EXPECT_EQ(about.short_version, "0.1.2");
    EXPECT_EQ(about.copyright, "Copyright \u00a9 2026 Kelo Labs");
    EXPECT_EQ(about.credits, "Runs on your machine.");
}

TEST(MenuCopyright, FormedFromTheYearAndTheMaker)
{
    EXPECT_EQ(menu::copyright_line("2027", "Someone Else"), "Copyright \u00a9 2027 Someone Else");
}

TEST_F(MenuTest, OnlyTheFourOwnItemsSendEvents)
{
    // One id handed to handle_event, with the event name it should produce.
    struct Case {
        char const* id;
        char const* event; // none: nothing sent
    };
    // After the four ids come names of built-in kinds, which have no id in the menu, and near
    // misses: another letter case, a trailing space and the empty string.
    Case const cases[] = {
        { "new-chat", "menu:new-chat" },
        { "toggle-models", "menu:toggle-models" },
        { "dictate", "menu:dictate" },
        { "check-updates", "menu:check-updates" },
        { "about", nullptr },
        { "quit", nullptr },
        { "close-window", nullptr },
        { "New-Chat", nullptr },
        { "new-chat ", nullptr },
        { "", nullptr },
    };
    for (auto const& c : cases) {
        // Events pile up in the app between calls, so both records are emptied for the size checks
        // to count this case alone.
        app.events.clear();
        app.event_texts.clear();
        menu::handle_event(app, c.id);
        if (c.event) {
            ASSERT_EQ(app.event_texts.size(), 1u) << c.id;
            EXPECT_EQ(app.event_texts[0].first, c.event);
            EXPECT_EQ(app.event_texts[0].second, "null") << "menu events carry a null payload";
        } else {
            EXPECT_TRUE(app.event_texts.empty()) << c.id;
        }
    }
    // Every item of the menu with an id is one that sends its event.
    auto menu = menu::build(app);
    ASSERT_TRUE(menu.has_value());
    for (auto const& sub : menu->submenus)
        for (auto const& item : sub.items)
            if (!item.id.empty()) {
                // Emptied for each item, so exactly one event must come from this id. An id that
                // build uses but own_ids lacks leaves the list empty and fails here.
                app.event_texts.clear();
                menu::handle_event(app, item.id);
                ASSERT_EQ(app.event_texts.size(), 1u) << item.id;
                EXPECT_EQ(app.event_texts[0].first, "menu:" + item.id);
            }
}

} // namespace

// The About panel's icon is the 256 x 256 RGBA PNG of the application's
// drawing, as the build compiles it in.
TEST(AboutIcon, IsThe256PixelRgbaPngOfTheDrawing)
{
    std::string const png(reinterpret_cast<char const*>(compiled::about_icon_png), compiled::about_icon_png_size);
    // 33 bytes are the 8-byte signature plus the whole IHDR chunk: 4 of length, 4 of type, 13 of
    // data and 4 of checksum. The fixed offsets read below all lie within them.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // Reads a big-endian 32-bit number. Each char goes through uint8_t first, or a byte of 0x80
    // and above would be sign-extended where char is signed. The bytes 00 00 01 00 give 1 << 8,
    // which is 256.
    auto be32 = [&](size_t at) {
        return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 | uint32_t(uint8_t(png[at + 2])) << 8
            | uint32_t(uint8_t(png[at + 3]));
    };
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    // The IHDR data starts at 8 + 4 + 4 = 16 with the width; the height follows at 20.
    EXPECT_EQ(be32(16), 256u);
    EXPECT_EQ(be32(20), 256u);
    EXPECT_EQ(png[24], 8);  // bits per channel
    EXPECT_EQ(png[25], 6);  // RGBA
    auto file = base::read_file(std::filesystem::path(KELO_SOURCE_DIR) / "icons" / "128x128@2x.png");
    ASSERT_TRUE(file);
    EXPECT_EQ(file.value(), png);
}
