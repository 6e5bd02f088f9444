/*
 * Runs the window state store against real files in a fresh temporary folder. Records go in
 * through update, reach the disk through save and come back through load, often in a second store,
 * so that the check covers the file and not just memory. Tests of damaged or foreign content write
 * the file's text first and then load it. Others parse the saved file as JSON, which pins the key
 * names and shows what survives of entries the store does not understand.
 */
#include "shell/window_state.h"
#include "test_support.h"

#include <gtest/gtest.h>


namespace {

namespace fs = std::filesystem;
using shell::WindowStateRecord;
using shell::WindowStateStore;

class WindowStateTest : public testing::Test {
protected:
    void write(std::string const& text) { test_support::write_file(file, text); }
    std::string read() { return test_support::read_file(file); }
    // Counts the direct entries only: a folder counts as one, whatever it holds.
    size_t file_count()
    {
        return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    }

    // The order of these three members matters: each is built from the one before it, and members
    // are initialised in the order they are declared.
    test_support::TempDir tmp { "kelo-window-state" };
    fs::path const dir = tmp.path;
    fs::path const file = dir / shell::WINDOW_STATE_FILENAME;
};

// Sets the geometry and leaves the flags at the record's defaults. The tests compare whole
// records, so those defaults are part of what they expect.
WindowStateRecord normal(uint32_t w, uint32_t h, int32_t x, int32_t y)
{
    WindowStateRecord r;
    r.width = w;
    r.height = h;
    r.x = x;
    r.y = y;
    return r;
}

TEST_F(WindowStateTest, RoundTrip)
{
    WindowStateStore store(file);
    ASSERT_TRUE(store.load().has_value()) << "a missing file is an empty store";
    EXPECT_EQ(store.saved("main"), std::nullopt);

    WindowStateRecord main = normal(1100, 760, -200, 40);
    // The second record sits at the edges of the types: 4000000000 is above the largest int32_t,
    // so a width passed through a signed 32-bit value would come back changed. The lowest int32_t
    // is written as a subtraction because 2147483648 does not fit an int.
    WindowStateRecord other = normal(4000000000u, 1, 2147483647, -2147483647 - 1);
    other.visible = false;
    other.decorated = false;
    store.update("main", main);
    store.update("other", other);
    ASSERT_TRUE(store.save().has_value());
    EXPECT_EQ(file_count(), 1u) << "no temporary file left beside it";

    // This store has seen no update, so whatever it returns came from the file.
    WindowStateStore again(file);
    ASSERT_TRUE(again.load().has_value());
    EXPECT_EQ(again.saved("main"), main);
    EXPECT_EQ(again.saved("other"), other);
    EXPECT_EQ(again.saved("absent"), std::nullopt);

    // The geometry guard reads "width" and "height" of each entry.
    auto json = Json::parse(read());
    EXPECT_EQ(json["main"]["width"], 1100);
    EXPECT_EQ(json["main"]["height"], 760);
}

TEST_F(WindowStateTest, SaveCreatesTheFolderAndReplacesTheFile)
{
    // Neither "a" nor "b" exists yet, so save has to make both levels.
    WindowStateStore nested(dir / "a" / "b" / shell::WINDOW_STATE_FILENAME);
    nested.update("main", normal(10, 20, 30, 40));
    ASSERT_TRUE(nested.save().has_value());
    EXPECT_TRUE(fs::exists(dir / "a" / "b" / shell::WINDOW_STATE_FILENAME));

    // Spaces before "{}" are still valid JSON. Were the new text written over the old without
    // cutting it, the old "{}" would remain at the end and the parse below would fail.
    write(std::string(10000, ' ') + "{}"); // longer than what replaces it
    WindowStateStore store(file);
    store.update("main", normal(1, 2, 3, 4));
    ASSERT_TRUE(store.save().has_value());
    EXPECT_EQ(Json::parse(read()).size(), 1u);
}

TEST_F(WindowStateTest, FailedSaveKeepsTheOldFileAndLeavesNoTemporary)
{
    // A folder where the file should be: the rename cannot replace it.
    fs::create_directories(file / "inside");
    WindowStateStore store(file);
    store.update("main", normal(1, 2, 3, 4));
    auto result = store.save();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().text().find("could not replace"), std::string::npos) << result.error().text();
    EXPECT_TRUE(fs::is_directory(file / "inside"));
    // The one entry is the folder standing at the file's path; a temporary file left behind would
    // make it two.
    EXPECT_EQ(file_count(), 1u);

    // The folder cannot be made: a plain file stands in its way.
    test_support::write_file(dir / "plain", "x");
    WindowStateStore blocked(dir / "plain" / shell::WINDOW_STATE_FILENAME);
    blocked.update("main", normal(1, 2, 3, 4));
    EXPECT_FALSE(blocked.save().has_value());
}

TEST_F(WindowStateTest, MalformedFile)
{
    // An empty file is an error, unlike a missing one. "[]" and "\"main\"" are valid JSON but not
    // objects, and "{} {}" has a second value after a complete first one.
    char const* texts[] = { "", "{", "[]", "\"main\"", "{\"main\": {\"width\": 1,}}", "{} {}", "\xff\xfe" };
    for (char const* text : texts) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        write(text);
        WindowStateStore store(file);
        // Held before the load to show that even a failed load drops it.
        store.update("stale", normal(1, 1, 1, 1));
        auto result = store.load();
        EXPECT_FALSE(result.has_value());
        if (!result.has_value()) {
            EXPECT_NE(result.error().text().find(file.string()), std::string::npos) << result.error().text();
        }
        EXPECT_EQ(store.saved("main"), std::nullopt);
        EXPECT_EQ(store.saved("stale"), std::nullopt) << "a load replaces what was held";
        EXPECT_EQ(read(), text) << "loading never changes the file";
    }
}

TEST_F(WindowStateTest, MalformedEntries)
{
    // A bad entry is dropped alone and the load still succeeds. 4294967296 is one above the
    // largest uint32_t, 2147483648 one above the largest int32_t, and 10.0 is refused because it
    // is written as a fraction. A bad flag, unlike bad geometry, does not cost the entry.
    write(R"({
        "no_x": {"width": 10, "height": 10, "y": 0},
        "negative_width": {"width": -1, "height": 10, "x": 0, "y": 0},
        "fractional": {"width": 10.0, "height": 10, "x": 0, "y": 0},
        "text_height": {"width": 10, "height": "10", "x": 0, "y": 0},
        "too_wide": {"width": 4294967296, "height": 10, "x": 0, "y": 0},
        "x_overflow": {"width": 10, "height": 10, "x": 2147483648, "y": 0},
        "not_object": [10, 10],
        "odd_flags": {"width": 10, "height": 10, "x": -5, "y": 6, "maximized": 1, "visible": "no",
                      "decorated": null, "fullscreen": true}
    })");
    WindowStateStore store(file);
    ASSERT_TRUE(store.load().has_value());
    for (char const* label :
         { "no_x", "negative_width", "fractional", "text_height", "too_wide", "x_overflow", "not_object" })
        EXPECT_EQ(store.saved(label), std::nullopt) << label;

    WindowStateRecord odd = normal(10, 10, -5, 6);
    odd.fullscreen = true; // the only flag given as a boolean; the others take defaults
    EXPECT_EQ(store.saved("odd_flags"), odd);
}

TEST_F(WindowStateTest, UnknownKeysAndLabelsAreKept)
{
    // Three kinds of foreign content: extra keys inside a window's entry, an object that is no
    // window, and a label whose value is a plain number.
    write(R"({"main": {"width": 800, "height": 600, "x": 0, "y": 0, "prev_x": 7, "custom": {"a": [1, 2]}},
              "settings": {"something": "else"},
              "odd": 5})");
    WindowStateStore store(file);
    ASSERT_TRUE(store.load().has_value());
    store.update("main", normal(1100, 760, 50, 60));
    store.update("odd", normal(1, 2, 3, 4)); // not an object before: replaced by one
    ASSERT_TRUE(store.save().has_value());

    auto json = Json::parse(read());
    EXPECT_EQ(json["main"]["prev_x"], 7);
    EXPECT_EQ(json["main"]["custom"], Json::parse(R"({"a": [1, 2]})"));
    EXPECT_EQ(json["main"]["width"], 1100);
    EXPECT_EQ(json["settings"], Json::parse(R"({"something": "else"})"));
    EXPECT_EQ(json["odd"]["width"], 1);

    WindowStateStore again(file);
    ASSERT_TRUE(again.load().has_value());
    EXPECT_EQ(again.saved("main"), normal(1100, 760, 50, 60));
}

TEST_F(WindowStateTest, MaximisedAndFullScreenKeepTheNormalGeometry)
{
    WindowStateStore store(file);
    store.update("main", normal(1100, 760, 100, 80));

    // While maximised, the reported size is that of the maximised window. The store takes the flag
    // but keeps 1100 by 760 at 100, 80.
    WindowStateRecord maximised = normal(1920, 1040, 0, 0);
    maximised.maximized = true;
    store.update("main", maximised);
    WindowStateRecord expected = normal(1100, 760, 100, 80);
    expected.maximized = true;
    EXPECT_EQ(store.saved("main"), expected);

    WindowStateRecord full = normal(1920, 1080, 0, 0);
    full.fullscreen = true;
    full.maximized = true;
    store.update("main", full);
    expected.fullscreen = true;
    EXPECT_EQ(store.saved("main"), expected);

    // Saved and loaded while maximised: an unmaximise at the next run
    // restores the normal geometry.
    ASSERT_TRUE(store.save().has_value());
    WindowStateStore again(file);
    ASSERT_TRUE(again.load().has_value());
    EXPECT_EQ(again.saved("main"), expected);

    // With both flags clear the geometry counts again. The first call repeats the kept numbers, so
    // the second, with new ones, shows that they are really taken.
    again.update("main", normal(1100, 760, 100, 80));
    EXPECT_EQ(again.saved("main"), normal(1100, 760, 100, 80));
    again.update("main", normal(900, 600, 10, 20));
    EXPECT_EQ(again.saved("main"), normal(900, 600, 10, 20));
}

TEST_F(WindowStateTest, MaximisedFirstTakesWhatItHas)
{
    WindowStateStore store(file);
    // There is no earlier geometry to keep here, so 1920 by 1040 is stored rather than nothing.
    WindowStateRecord maximised = normal(1920, 1040, 0, 0);
    maximised.maximized = true;
    store.update("main", maximised);
    EXPECT_EQ(store.saved("main"), maximised);
}

} // namespace
