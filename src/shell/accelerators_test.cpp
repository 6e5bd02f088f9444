/*
 * Checks the accelerator conversion twice: against a table of spellings and expected results, then
 * against the menu the application really builds. The second test needs a TestApp on a temporary
 * folder, because the menu is built from an app.
 */
#include "shell/accelerators.h"

#include "shell/test_app.h"
#include "menu.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

TEST(Accelerators, MenuSpellingBecomesGtks)
{
    struct Case {
        char const* accelerator;
        char const* expected;
    };
    Case const cases[] = {
        { "CmdOrCtrl+K", "<Control>k" },
        { "Ctrl+Q", "<Control>q" },
        { "Control+W", "<Control>w" },
        { "CmdOrCtrl+Shift+N", "<Control><Shift>n" },
        { "Shift+Alt+F4", "<Shift><Alt>f4" },
        // A modifier this platform has no name for is dropped.
        { "Super+CmdOrCtrl+D", "<Control>d" },
        { "F11", "f11" },
        { "", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(shell::gtk_accelerator(c.accelerator), c.expected) << c.accelerator;
}

// Every shortcut the application's menu carries reaches GTK as control
// plus one lower-case letter.
TEST(Accelerators, TheMenusShortcutsAreControlLetters)
{
    test_support::TempDir tmp { "kelo-accel" };
    shell::TestApp app(tmp.path);
    auto m = menu::build(app);
    ASSERT_TRUE(m) << m.error().text();
    int seen = 0;
    for (auto const& sub : m->submenus)
        for (auto const& item : sub.items) {
            // Items without a shortcut have nothing to convert.
            if (item.accelerator.empty())
                continue;
            ++seen;
            std::string gtk = shell::gtk_accelerator(item.accelerator);
            // Ten is the nine characters of "<Control>" plus one letter. ASSERT ends the test on
            // any other length, so gtk[9] below stays in range.
            ASSERT_EQ(gtk.size(), 10u) << item.accelerator;
            EXPECT_EQ(gtk.substr(0, 9), "<Control>") << item.accelerator;
            EXPECT_TRUE(gtk[9] >= 'a' && gtk[9] <= 'z') << item.accelerator;
        }
    // Without this, a menu with no shortcuts would pass with nothing checked.
    EXPECT_GT(seen, 0);
}

} // namespace
