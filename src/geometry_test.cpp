/*
 * Checks the geometry functions against a scripted in-memory window and real files in a temporary
 * folder. Most tests are tables of cases: each row sets up files, displays and a window, calls one
 * function, and compares the exact file text or the exact list of setter calls. FakeWindow stands
 * in for the shell's window and logs resizes and moves, so an unexpected call fails a test even
 * when the final geometry is right. The scale factor noted by one call outlives it and is shared
 * by the process, so the GeometryTest fixture clears it around each test. The ScaleText tests need
 * neither window nor folder.
 */
#include "geometry.h"
#include "shell/window_state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using shell::Monitor;
using shell::PhysicalPosition;
using shell::PhysicalSize;

// A display whose work area is its whole surface, so the usable range follows from the size alone:
// on 1920x1080 a 1000 px wide window may have its left edge from 12 to 1920 - 1000 - 12 = 908.
Monitor monitor(int32_t x, int32_t y, uint32_t w, uint32_t h)
{
    return { { x, y }, { w, h }, { x, y }, { w, h } };
}

// The work area is given separately, in desktop coordinates and not relative to the display, so a
// display at x = 1920 has a work area that starts at 1920 too.
Monitor monitor(int32_t x, int32_t y, uint32_t w, uint32_t h, int32_t wx, int32_t wy, uint32_t ww, uint32_t wh)
{
    return { { x, y }, { w, h }, { wx, wy }, { ww, wh } };
}

// A window that behaves like the shell's: the outer size is the inner size
// plus a fixed frame, every change is recorded. Setters apply at once, or,
// with `late`, only when `configure` is called, as the toolkit applies a resize
// of a shown window at its next configure event.
class FakeWindow : public shell::WindowHandle {
public:
    // Set this before the call under test. While it is true the getters keep reporting the old
    // geometry after a setter has succeeded, so code that reads the size back after a resize sees
    // a stale value.
    bool late = false;
    // The last value asked for in late mode; a second request before configure replaces the first,
    // though both remain in the log.
    std::optional<PhysicalSize> pending_inner;
    std::optional<PhysicalPosition> pending_position;

    // Applies what is pending and clears it, so a second call changes nothing. With nothing
    // pending it has no effect, which lets a test call it in both modes.
    void configure()
    {
        if (pending_inner)
            inner = *pending_inner;
        if (pending_position)
            position = *pending_position;
        pending_inner.reset();
        pending_position.reset();
    }

    std::string name = "main";
    // Empty makes scale_factor return an error, for tests of a window whose scale cannot be read.
    std::optional<double> scale = 1.0;
    // Together with the default position and display this is a window that needs no move: it spans
    // 100 to 1100 by 100 to 800 on 1920x1080, well inside the margins.
    PhysicalSize inner { 1000, 700 };
    // Signed, so that a test can report an outer size below the inner one.
    struct { int32_t width = 0, height = 0; } frame;
    PhysicalPosition position { 100, 100 };
    std::vector<Monitor> monitors { monitor(0, 0, 1920, 1080) };
    // Empty means that the query succeeds and there is no primary display; fail_primary makes the
    // query itself fail. The placement cases exercise both.
    std::optional<Monitor> primary;
    bool fail_position = false;
    bool fail_monitors = false;
    bool fail_primary = false;
    // Setter calls in order, as "inner WxH" or "move X,Y". Order matters in the comparisons: a
    // resize is expected before the move.
    std::vector<std::string> changes;

    std::string const& label() const override { return name; }
    base::Result<double> scale_factor() const override
    {
        if (!scale)
            return base::Error("no scale");
        return *scale;
    }
    base::Result<PhysicalSize> inner_size() const override { return inner; }
    // Derived from the current inner size, so in late mode it stays at the old value until
    // configure runs.
    base::Result<PhysicalSize> outer_size() const override
    {
        // The sum is formed in 64 bits so that a negative frame simply subtracts: 300 with a frame
        // of -10 gives 290. It must not fall below zero, or the conversion back would wrap to a
        // huge size.
        return PhysicalSize { uint32_t(int64_t(inner.width) + frame.width),
                              uint32_t(int64_t(inner.height) + frame.height) };
    }
    base::Result<PhysicalPosition> outer_position() const override
    {
        if (fail_position)
            return base::Error("no position");
        return position;
    }
    base::Result<void> set_inner_size(PhysicalSize s) override
    {
        if (late)
            pending_inner = s;
        else
            inner = s;
        // Logged outside the branch, so that late and immediate windows produce the same log and
        // can share one expectation.
        changes.push_back("inner " + std::to_string(s.width) + "x" + std::to_string(s.height));
        return base::ok();
    }
    base::Result<void> set_outer_position(PhysicalPosition p) override
    {
        if (late)
            pending_position = p;
        else
            position = p;
        changes.push_back("move " + std::to_string(p.x) + "," + std::to_string(p.y));
        return base::ok();
    }
    base::Result<std::vector<Monitor>> available_monitors() const override
    {
        if (fail_monitors)
            return base::Error("no monitors");
        return monitors;
    }
    base::Result<std::optional<Monitor>> primary_monitor() const override
    {
        if (fail_primary)
            return base::Error("no primary");
        return primary;
    }
};

// Gives each test its own folder and a process without a noted scale factor. Clearing on both
// sides keeps a test from seeing a value left by an earlier one and from leaving its own behind.
class GeometryTest : public testing::Test {
protected:
    void SetUp() override { geometry::forget_noted_scale(); }
    void TearDown() override { geometry::forget_noted_scale(); }

    void write(char const* name, std::string const& text) { test_support::write_file(dir / name, text); }
    // Keeps a missing file apart from an empty one: none means missing, an empty string means
    // present without content. The tests for deletion rely on this difference.
    std::optional<std::string> read(char const* name)
    {
        if (!fs::exists(dir / name))
            return std::nullopt;
        return test_support::read_file(dir / name);
    }

    test_support::TempDir tmp { "kelo-geometry" };
    // Initialised from tmp, so it has to stay declared after it; members are constructed in the
    // order of declaration.
    fs::path const dir = tmp.path;
};

// ---- discard_offscreen_state ------------------------------------------------

TEST_F(GeometryTest, DiscardOffscreenState)
{
    // The largest width, 2560, comes from the first display and the largest height, 1920, from the
    // second. An entry of 2000x1900 therefore passes although neither display could hold it by
    // itself.
    std::vector<Monitor> two = { monitor(0, 0, 2560, 1440), monitor(2560, 0, 1080, 1920) };
    // One row: the files present before the call, the monitor list or error handed in, and what
    // has to be left afterwards. An empty state means that no state file is written at all.
    struct Case {
        char const* name;
        std::optional<std::string> state;
        bool scale_file;
        base::Result<std::vector<Monitor>> monitors;
        std::optional<std::string> state_after; // none: deleted
        std::optional<std::string> error;
    };
    std::string plain = R"({"main": {"width": 1000, "height": 700}})";
    // None of these sizes is a non-negative integer in the JSON sense: 2560.0 and 1e9 are parsed
    // as floating point, and -1 is negative. The file has to keep its exact bytes, compact layout
    // included.
    std::string kept_odd = R"({"a":{"width":2560.0,"height":10},"b":{"width":-1,"height":-1},"c":{"width":1e9}})";
    // Comparing whole texts also tells whether the file was rewritten: an untouched file keeps its
    // compact input, while a rewritten one is indented with sorted keys. Rows that expect the
    // input back would fail on a needless rewrite.
    Case cases[] = {
        { "first start deletes the state", plain, false, two, std::nullopt, std::nullopt },
        { "first start deletes before asking for monitors", plain, false, base::Error("no monitors"),
          std::nullopt, std::nullopt },
        { "unparsable state is left, even on a first start", "{\"main\": {", false, two, "{\"main\": {",
          std::nullopt },
        { "a JSON array is left", "[1, 2]", false, two, "[1, 2]", std::nullopt },
        { "entry wider than every display removed, others kept",
          R"({"main":{"width":3000,"height":1000,"x":5},"settings":{"width":800,"height":600}})", true, two,
          "{\n  \"settings\": {\n    \"height\": 600,\n    \"width\": 800\n  }\n}", std::nullopt },
        { "width and height may come from different displays",
          R"({"fits":{"width":2000,"height":1900},"tall":{"width":1000,"height":2000}})", true, two,
          "{\n  \"fits\": {\n    \"height\": 1900,\n    \"width\": 2000\n  }\n}", std::nullopt },
        { "fractional, negative and exponent sizes stay, file untouched", kept_odd, true,
          std::vector<Monitor> { monitor(0, 0, 2560, 1440) }, kept_odd, std::nullopt },
        { "entries that are not objects or lack a size stay", R"({"a":5,"b":{"height":9000},"c":{"width":"9000"}})",
          true, two, R"({"a":5,"b":{"height":9000},"c":{"width":"9000"}})", std::nullopt },
        { "a malformed width keeps the entry even with a height too large",
          R"({"a":{"width":-1,"height":9000},"b":{"width":2560.0,"height":9000},"c":{"width":1,"height":1}})",
          true, two, R"({"a":{"width":-1,"height":9000},"b":{"width":2560.0,"height":9000},"c":{"width":1,"height":1}})",
          std::nullopt },
        { "rewrite sorts keys at every level",
          R"({"z":{"width":5000,"height":1},"b":{"y":1,"x":2,"width":1,"height":1,"extra":{"q":[1,{"s":1,"a":2}],"a":{}}}})",
          true, two,
          "{\n  \"b\": {\n    \"extra\": {\n      \"a\": {},\n      \"q\": [\n        1,\n        {\n          \"a\": 2,\n"
          "          \"s\": 1\n        }\n      ]\n    },\n    \"height\": 1,\n    \"width\": 1,\n    \"x\": 2,\n"
          "    \"y\": 1\n  }\n}",
          std::nullopt },
        { "monitor error is given once the scale file exists", plain, true, base::Error("no monitors"), plain,
          "no monitors" },
        { "no monitors: nothing to do", R"({"main":{"width":3000,"height":1}})", true, std::vector<Monitor> {},
          R"({"main":{"width":3000,"height":1}})", std::nullopt },
        { "a display of height 0: nothing to do", R"({"main":{"width":3000,"height":1}})", true,
          std::vector<Monitor> { monitor(0, 0, 2560, 0) }, R"({"main":{"width":3000,"height":1}})",
          std::nullopt },
        { "no state file: nothing to do", std::nullopt, false, two, std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each row from an empty folder; files left by the row before would change the
        // outcome and upset the file count below.
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (c.state)
            write(shell::WINDOW_STATE_FILENAME, *c.state);
        if (c.scale_file)
            write(geometry::WINDOW_SCALE_FILE, "1");

        auto result = geometry::discard_offscreen_state(dir, c.monitors);

        EXPECT_EQ(result.has_value(), !c.error);
        // EXPECT_EQ does not end the test, so the second condition keeps error() from being called
        // on a result that unexpectedly succeeded.
        if (c.error && !result.has_value()) {
            EXPECT_EQ(result.error().text(), *c.error);
        }
        EXPECT_EQ(read(shell::WINDOW_STATE_FILENAME), c.state_after);
        // The scale file is only looked for here: the call must neither create it on a first start
        // nor delete it.
        EXPECT_EQ(fs::exists(dir / geometry::WINDOW_SCALE_FILE), c.scale_file);
        // Counts everything in the folder. With a kept state and a scale file the answer is 1 + 1
        // = 2, so a temporary file left over from a rewrite would make it 3.
        size_t files = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
        EXPECT_EQ(files, size_t(c.state_after.has_value()) + size_t(c.scale_file)) << "stray temporary file";
    }
}

// ---- ensure_visible ---------------------------------------------------------

TEST_F(GeometryTest, RescalesWhenTheScaleChanged)
{
    struct Case {
        std::string saved_text;
        double current;
        PhysicalSize inner;
        std::optional<PhysicalSize> rescaled; // none: no rescale
    };
    // New size = old size * current / saved, rounded per side. From 2 to 1, 1001 becomes 500.5 and
    // so 501, and 3 becomes 1.5 and so 2. From 4 to 0.5 the factor is 0.125: 7 gives 0.875 and so
    // 1, while 1 gives 0.125, which rounds to 0 and is raised to 1.
    Case cases[] = {
        { "2", 1.0, { 2000, 1400 }, PhysicalSize { 1000, 700 } },
        { " 2\n", 1.0, { 2000, 1400 }, PhysicalSize { 1000, 700 } },
        { "1", 2.0, { 500, 300 }, PhysicalSize { 1000, 600 } },
        { "2", 1.0, { 1001, 3 }, PhysicalSize { 501, 2 } },   // halves away from zero
        { "4", 0.5, { 7, 1 }, PhysicalSize { 1, 1 } },        // never below 1
        { "0.5", 1.0, { 400, 300 }, PhysicalSize { 800, 600 } }, // bounds inclusive
        { "1.5", 1.0, { 1001, 701 }, PhysicalSize { 667, 467 } },
        { "1.5", 1.5, { 1000, 700 }, std::nullopt },          // same scale
        { "4.5", 1.0, { 1000, 700 }, std::nullopt },
        { "0.4", 1.0, { 1000, 700 }, std::nullopt },
        { "nan", 1.0, { 1000, 700 }, std::nullopt },
        { "inf", 1.0, { 1000, 700 }, std::nullopt },
        { "two", 1.0, { 1000, 700 }, std::nullopt },
        { "", 1.0, { 1000, 700 }, std::nullopt },
        { "2 px", 1.0, { 1000, 700 }, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE("saved «" + c.saved_text + "» current " + std::to_string(c.current));
        write(geometry::WINDOW_SCALE_FILE, c.saved_text);
        FakeWindow window;
        window.scale = c.current;
        window.inner = c.inner;
        // Large enough that no row needs a move or a shrink from the default position 100,100, so
        // the log can hold nothing but the rescale.
        window.monitors = { monitor(0, 0, 8000, 8000) };

        geometry::ensure_visible(window, dir);

        std::vector<std::string> expected;
        if (c.rescaled)
            expected.push_back("inner " + std::to_string(c.rescaled->width) + "x"
                               + std::to_string(c.rescaled->height));
        EXPECT_EQ(window.changes, expected);
    }
}

// A rejected scale text must skip the rescale alone and not end the call early. The current scale
// of 2 differs from each text, so using one of them would show up as an extra "inner" entry.
TEST_F(GeometryTest, BadSavedScaleStillPlaces)
{
    for (char const* saved : { "4.5", "0.4", "nan", "two" }) {
        SCOPED_TRACE(saved);
        write(geometry::WINDOW_SCALE_FILE, saved);
        FakeWindow window;
        window.scale = 2.0;
        // Left of the display, so x is raised to the margin, 12. The y of 100 already lies between
        // 12 and 1080 - 700 - 12 = 368 and stays.
        window.position = { -50, 100 };
        geometry::ensure_visible(window, dir);
        EXPECT_EQ(window.changes, std::vector<std::string> { "move 12,100" });
    }
}

// A missing file must not be read as scale 1: going from 1 to 2 would double the default 1000x700
// window and leave an entry in the log.
TEST_F(GeometryTest, NoScaleFileNoRescale)
{
    FakeWindow window;
    window.scale = 2.0;
    geometry::ensure_visible(window, dir);
    EXPECT_TRUE(window.changes.empty());
}

TEST_F(GeometryTest, Placement)
{
    // The lowest 40 px are outside the work area, so the bottom limit is 1040 - 12 = 1028, not
    // 1068. A 700 px high window can be at y = 328 at most.
    Monitor left = monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040);
    Monitor right = monitor(1920, 0, 1920, 1080, 1920, 0, 1920, 1040);
    Monitor side = monitor(-1280, 0, 1280, 1024, -1280, 0, 1280, 984);
    // The work area starts at y = 25, which shows that margins count from the work area and not
    // from the display: the top limit is 25 + 12 = 37.
    Monitor laptop = monitor(0, 0, 1440, 900, 0, 25, 1440, 875);
    struct Case {
        char const* name;
        std::vector<Monitor> monitors;
        std::optional<Monitor> primary;
        bool fail_primary;
        PhysicalPosition position;
        PhysicalSize inner;
        struct { int32_t width, height; } frame;
        std::vector<std::string> changes;
        PhysicalPosition final_position;
        PhysicalSize final_outer;
    };
    // Tie: x from 1420 to 2420 crosses the border at 1920 with 500 px on each side, and the later
    // display wins; at 1419 it is 501 to 499 and the left one wins. Shrinking: inner 1480x863 plus
    // frame 20x37 is 1500x900 outside, the laptop offers 1440 - 24 = 1416 by 875 - 24 = 851, and
    // taking the frame off again leaves 1396x814.
    Case cases[] = {
        { "inside with spare: unchanged", { left }, std::nullopt, false, { 100, 100 }, { 1000, 700 }, { 0, 0 },
          {}, { 100, 100 }, { 1000, 700 } },
        { "exactly at the margins: unchanged", { left }, std::nullopt, false, { 12, 12 }, { 1896, 1016 }, { 0, 0 },
          {}, { 12, 12 }, { 1896, 1016 } },
        { "closer than the margin moves just far enough", { left }, std::nullopt, false, { 5, 1000 },
          { 1000, 700 }, { 0, 0 }, { "move 12,328" }, { 12, 328 }, { 1000, 700 } },
        { "equal overlap goes to the later display", { left, right }, std::nullopt, false, { 1420, 100 },
          { 1000, 600 }, { 0, 0 }, { "move 1932,100" }, { 1932, 100 }, { 1000, 600 } },
        { "larger overlap wins over list order", { left, right }, std::nullopt, false, { 1419, 100 },
          { 1000, 600 }, { 0, 0 }, { "move 908,100" }, { 908, 100 }, { 1000, 600 } },
        { "entirely outside goes to the primary, nearest margin", { left, side }, side, false, { 5000, -3000 },
          { 800, 600 }, { 0, 0 }, { "move -812,12" }, { -812, 12 }, { 800, 600 } },
        { "outside with no primary goes to the first display", { side, left }, std::nullopt, false,
          { 5000, 5000 }, { 800, 600 }, { 0, 0 }, { "move -812,372" }, { -812, 372 }, { 800, 600 } },
        { "outside with a primary error goes to the first display", { side, left }, left, true, { 5000, 5000 },
          { 800, 600 }, { 0, 0 }, { "move -812,372" }, { -812, 372 }, { 800, 600 } },
        { "no displays listed but a primary: placed on it", {}, left, false, { 5000, 5000 }, { 800, 600 },
          { 0, 0 }, { "move 1108,428" }, { 1108, 428 }, { 800, 600 } },
        { "no displays and no primary: unchanged", {}, std::nullopt, false, { 5000, 5000 }, { 800, 600 },
          { 0, 0 }, {}, { 5000, 5000 }, { 800, 600 } },
        { "too large: shrunk by the frame's share, 12 px from left and top", { laptop }, std::nullopt, false,
          { 300, 200 }, { 1480, 863 }, { 20, 37 }, { "inner 1396x814", "move 12,37" }, { 12, 37 },
          { 1416, 851 } },
        { "too wide only: height kept", { laptop }, std::nullopt, false, { 40, 100 }, { 1500, 500 }, { 0, 0 },
          { "inner 1416x500", "move 12,100" }, { 12, 100 }, { 1416, 500 } },
        { "tiny work area: at least 1 px", { monitor(0, 0, 100, 100, 0, 0, 20, 20) }, std::nullopt, false,
          { 0, 0 }, { 50, 50 }, { 4, 30 }, { "inner 1x1", "move 12,12" }, { 12, 12 }, { 5, 31 } },
        { "frame larger than the window counts as none", { monitor(0, 0, 100, 100) }, std::nullopt, false,
          { 12, 12 }, { 300, 50 }, { -10, 0 }, { "inner 76x50" }, { 12, 12 }, { 66, 50 } },
        { "work area of zero width: unchanged", { monitor(0, 0, 1920, 1080, 0, 0, 0, 1040) }, std::nullopt,
          false, { -500, 0 }, { 1000, 700 }, { 0, 0 }, {}, { -500, 0 }, { 1000, 700 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWindow window;
        window.monitors = c.monitors;
        window.primary = c.primary;
        window.fail_primary = c.fail_primary;
        window.position = c.position;
        window.inner = c.inner;
        // Copied field by field because the two unnamed structs are different types and cannot be
        // assigned to each other.
        window.frame.width = c.frame.width;
        window.frame.height = c.frame.height;

        // This test writes no scale file, so the rescale is skipped and the log shows placement
        // alone.
        geometry::ensure_visible(window, dir);

        EXPECT_EQ(window.changes, c.changes);
        EXPECT_EQ(window.position, c.final_position);
        // The fake's own outer size can differ from what placement aimed at: with a frame of -10
        // the inner width is set to 76 and the fake then reports 66.
        EXPECT_EQ(*window.outer_size(), c.final_outer);
    }
}

// Placement has to work with the size just requested, not with one read back from the window. In
// late mode a read would still give the old 2000x1400 plus frame, which is too large for these
// work areas and would cause a second, wrong resize.
TEST_F(GeometryTest, RescaleThenPlaceSeesTheNewSize)
{
    struct Case {
        char const* name;
        PhysicalPosition position;
        struct { int32_t width, height; } frame;
        Monitor display;
        std::vector<std::string> changes;
        PhysicalPosition final_position;
        PhysicalSize final_inner;
    };
    // First row: x = 1440 - 1000 - 12 = 428 and y = 25 + 875 - 700 - 12 = 188. With the 20x40
    // frame the outer size is 1020x740, so the same sums give 408 and 148.
    Case const cases[] = {
        // Saved at scale 2 on a 2880-wide display, opened at scale 1 on a
        // 1440-wide one: halved first, then it fits and only moves.
        { "halved, then moved in", { 1500, 300 }, { 0, 0 }, monitor(0, 0, 1440, 900, 0, 25, 1440, 875),
          { "inner 1000x700", "move 428,188" }, { 428, 188 }, { 1000, 700 } },
        // The old size would not fit the work area's height and be clamped;
        // the halved one fits where it is.
        { "halved, then it fits as it stands", { 100, 100 }, { 0, 0 }, monitor(0, 0, 2560, 1440, 0, 0, 2560, 1400),
          { "inner 1000x700" }, { 100, 100 }, { 1000, 700 } },
        // The frame the window has now is kept around the new inner size.
        { "halved, with a frame", { 1500, 300 }, { 20, 40 }, monitor(0, 0, 1440, 900, 0, 25, 1440, 875),
          { "inner 1000x700", "move 408,148" }, { 408, 148 }, { 1000, 700 } },
    };
    // Both modes run against the same expectations, so the calls made may not depend on when the
    // window applies them.
    for (bool late : { false, true })
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (late ? ", setters apply late" : ""));
            write(geometry::WINDOW_SCALE_FILE, "2");
            FakeWindow window;
            window.late = late;
            window.scale = 1.0;
            window.inner = { 2000, 1400 };
            window.frame.width = c.frame.width;
            window.frame.height = c.frame.height;
            window.position = c.position;
            window.monitors = { c.display };
            geometry::ensure_visible(window, dir);
            // Has to come before the final checks: in late mode position and inner still hold
            // their starting values until now.
            window.configure();
            EXPECT_EQ(window.changes, c.changes);
            EXPECT_EQ(window.position, c.final_position);
            EXPECT_EQ(window.inner, c.final_inner);
        }
}

// Placement needs a position, a monitor list and an outer size without a zero side; when one is
// lacking, no setter may be called at all.
TEST_F(GeometryTest, UnreadableWindowIsLeftAlone)
{
    struct Case {
        char const* name;
        // A plain function pointer is enough because the lambdas below capture nothing. Each one
        // breaks a single property of an otherwise movable window.
        void (*spoil)(FakeWindow&);
    };
    Case cases[] = {
        { "position unreadable", [](FakeWindow& w) { w.fail_position = true; } },
        { "monitors unreadable", [](FakeWindow& w) { w.fail_monitors = true; } },
        { "zero outer width", [](FakeWindow& w) { w.inner = { 0, 700 }; } },
        { "zero outer height", [](FakeWindow& w) { w.inner = { 1000, 0 }; } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWindow window;
        window.position = { -400, -400 }; // would be moved if placement ran
        c.spoil(window);
        geometry::ensure_visible(window, dir);
        EXPECT_TRUE(window.changes.empty());
    }
}

TEST_F(GeometryTest, ScaleUnreadableSkipsRescaleButPlaces)
{
    // A usable saved scale is present on purpose. If an unreadable current scale were taken as 1,
    // the window would be halved and an "inner" entry would precede the move.
    write(geometry::WINDOW_SCALE_FILE, "2");
    FakeWindow window;
    window.scale = std::nullopt;
    window.position = { -400, 100 };
    geometry::ensure_visible(window, dir);
    EXPECT_EQ(window.changes, std::vector<std::string> { "move 12,100" });
    // A failed read must leave nothing noted, otherwise a made-up value could be recorded at exit.
    EXPECT_EQ(geometry::noted_scale(), std::nullopt);
}

// ---- remember_scale and the scale kept after the window closed ------------

TEST_F(GeometryTest, RememberScaleWritesTheFile)
{
    struct Case {
        double scale;
        char const* text;
    };
    // The last value needs 17 significant digits to read back as the same double, so it shows that
    // the text is not cut to a fixed precision.
    Case cases[] = { { 1.5, "1.5" }, { 2.0, "2" }, { 1.0, "1" }, { 1.25, "1.25" }, { 0.1 + 0.2, "0.30000000000000004" } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // Longer than any text written below, so that overwriting without truncating would leave a
        // visible tail.
        write(geometry::WINDOW_SCALE_FILE, "older value, longer than the new one");
        FakeWindow window;
        window.scale = c.scale;
        geometry::remember_scale(window, dir);
        EXPECT_EQ(read(geometry::WINDOW_SCALE_FILE), c.text);
        // For 0.1 + 0.2 the parse gives none, since it lies below MIN_SAVED_SCALE; value_or then
        // makes the comparison hold. For the other rows this is a real round trip.
        EXPECT_EQ(geometry::parse_saved_scale(*read(geometry::WINDOW_SCALE_FILE)).value_or(c.scale), c.scale);
    }
}

TEST_F(GeometryTest, RememberScaleCreatesTheFolder)
{
    // Two levels are missing, so creating just the last folder would not be enough.
    fs::path nested = dir / "a" / "b";
    FakeWindow window;
    window.scale = 1.5;
    geometry::remember_scale(window, nested);
    std::ifstream in(nested / geometry::WINDOW_SCALE_FILE);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "1.5");
}

TEST_F(GeometryTest, RememberScaleWithoutAScaleWritesNothing)
{
    FakeWindow window;
    window.scale = std::nullopt;
    geometry::remember_scale(window, dir);
    EXPECT_FALSE(fs::exists(dir / geometry::WINDOW_SCALE_FILE));
}

TEST_F(GeometryTest, ClosedWindowStillRecordsItsScaleAtExit)
{
    {
        FakeWindow window;
        window.scale = 1.25;
        // Notes 1.25 from the window as a side effect, which the next line replaces; the file must
        // end up with the later value.
        geometry::ensure_visible(window, dir);
        geometry::note_scale(1.5); // moved to another display while open
    } // the user closes the window: it is gone before the exit events

    // Runs after the window's destructor, so the value can come only from memory.
    geometry::remember_last_scale(dir);
    EXPECT_EQ(read(geometry::WINDOW_SCALE_FILE), "1.5");

    // The next start keeps the saved geometry instead of treating it as a
    // first start.
    write(shell::WINDOW_STATE_FILENAME, R"({"main":{"width":1000,"height":700}})");
    // Without the scale file written above, this call would delete the state. With it, 1000x700 is
    // compared with 1920x1080, fits, and the text stays byte for byte.
    EXPECT_TRUE(geometry::discard_offscreen_state(dir, std::vector<Monitor> { monitor(0, 0, 1920, 1080) })
                    .has_value());
    EXPECT_EQ(read(shell::WINDOW_STATE_FILENAME), R"({"main":{"width":1000,"height":700}})");
}

TEST_F(GeometryTest, NotedScale)
{
    // Relies on SetUp having cleared the noted value; a leftover from another test would create
    // the file here.
    geometry::remember_last_scale(dir);
    EXPECT_FALSE(fs::exists(dir / geometry::WINDOW_SCALE_FILE)) << "nothing noted, nothing written";

    geometry::note_scale(2.0);
    // Neither value may replace or clear the 2.0 noted before.
    geometry::note_scale(std::nan(""));
    geometry::note_scale(INFINITY);
    EXPECT_EQ(geometry::noted_scale(), 2.0);

    FakeWindow window;
    window.scale = 1.75;
    geometry::remember_scale(window, dir);
    EXPECT_EQ(geometry::noted_scale(), 1.75);
    // The target folder does not exist yet, so this also covers its creation. The 1.75 was noted
    // by remember_scale, not by note_scale.
    geometry::remember_last_scale(dir / "again");
    std::ifstream in(dir / "again" / geometry::WINDOW_SCALE_FILE);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "1.75");
}

// ---- the scale file's text ----------------------------------------------------

TEST(ScaleText, Format)
{
    struct Case {
        double value;
        char const* text;
    };
    // Formatting has no range check: 1e22, 1e-7 and -1.5 could not be read back as saved scales,
    // yet they must still come out as plain decimals.
    Case cases[] = {
        { 2.0, "2" }, { 1.5, "1.5" }, { 0.5, "0.5" }, { 4.0, "4" }, { 1.0 / 3.0, "0.3333333333333333" },
        { 1e22, "10000000000000000000000" }, { 1e-7, "0.0000001" }, { 123456789.125, "123456789.125" },
        { -1.5, "-1.5" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(geometry::format_scale(c.value), c.text) << c.value;
}

// Every finite double formats without an exponent and reads back exactly.
TEST(ScaleText, FormatRoundTripsWithoutExponent)
{
    // A failing ASSERT returns from this lambda and not from the test, so the loops below go on
    // and report further values that fail.
    auto check = [](double v) {
        std::string text = geometry::format_scale(v);
        ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        double back = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(ec, std::errc()) << text;
        // Parsing stops at the first character it cannot use and still reports success, so the end
        // pointer is what proves that the whole text is one number.
        ASSERT_EQ(end, text.data() + text.size()) << text;
        ASSERT_EQ(back, v) << text;
    };
    // Repeated adding of 0.01 collects rounding errors, which is useful here: many of the values
    // need long decimals.
    for (double v = 0.5; v <= 4.0; v += 0.01)
        check(v);
    // The extremes give the longest texts: the smallest denormal has over 300 zeros after the
    // point, and the largest double has 309 digits before it.
    check(std::numeric_limits<double>::denorm_min());
    check(std::numeric_limits<double>::max());
    check(-std::numeric_limits<double>::max());
    // The fixed seed gives the same sequence on every run, so a failure can be reproduced.
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 20000; ++i) {
        uint64_t bits = random();
        double v;
        // Copies the bit pattern instead of converting the number, which spreads the samples over
        // the full exponent range and both signs. About one pattern in 2048 is an infinity or a
        // NaN and is skipped below.
        std::memcpy(&v, &bits, sizeof v);
        if (std::isfinite(v))
            check(v);
    }
}

TEST(ScaleText, Parse)
{
    struct Case {
        char const* text;
        std::optional<double> value;
    };
    // Parsing accepts more than format_scale writes: one leading plus sign, an exponent and
    // surrounding white space. A second sign or text after the number gives none, and the limits
    // 0.5 and 4 themselves are accepted.
    Case cases[] = {
        { "2", 2.0 }, { "1.5", 1.5 }, { " \t1.25\r\n", 1.25 }, { "+2", 2.0 }, { "0.5", 0.5 }, { "4", 4.0 },
        { "2e0", 2.0 }, { "4.5", std::nullopt }, { "0.4", std::nullopt }, { "nan", std::nullopt },
        { "inf", std::nullopt }, { "-2", std::nullopt }, { "two", std::nullopt }, { "", std::nullopt },
        { "   ", std::nullopt }, { "1.5.", std::nullopt }, { "0x2", std::nullopt }, { "+", std::nullopt },
        { "++2", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(geometry::parse_saved_scale(c.text), c.value) << "«" << c.text << "»";
}

} // namespace
