// Saved window geometry per window label, the pure part of the window-state
// plug-in: the file ".window-state.json" in the app config folder, loaded at
// start, kept up to date in memory as windows change and written at exit.
//
// The file is one JSON object keyed by window label; each value is an object
// with "width" and "height" (inner size), "x" and "y" (outer position), all
// in physical pixels, and the flags "maximized", "visible", "decorated" and
// "fullscreen". Every state is kept: size, position, maximised, visible,
// decorations and full screen. Keys and labels this store does not know stay
// as found when the file is written back.
//
// Thread: main thread only (no lock inside).
#pragma once

#include "base/files.h"
#include "shell/result.h"

#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

inline constexpr char const* WINDOW_STATE_FILENAME = ".window-state.json";

struct WindowStateRecord {
    uint32_t width = 0;  // inner size
    uint32_t height = 0;
    int32_t x = 0;       // outer position
    int32_t y = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
    bool operator==(WindowStateRecord const&) const = default;
};

class WindowStateStore {
public:
    explicit WindowStateStore(std::filesystem::path file) : m_file(std::move(file)) {}

    // Reads the file into memory, replacing what was held. A missing file
    // gives an empty store and success; an unreadable file or one that is not
    // a JSON object gives an empty store and the error. The file itself is
    // never changed here.
    Result<void> load();

    // The saved record for a label; none when the label is absent or its
    // entry is malformed ("width"/"height" not unsigned 32-bit integers,
    // "x"/"y" not signed 32-bit integers). A flag that is missing or not a
    // boolean takes its default (not maximised, visible, decorated, not full
    // screen).
    std::optional<WindowStateRecord> saved(std::string_view label) const;

    // Takes the window's current state. While it is maximised or full screen
    // the last normal size and position are kept, so that leaving either
    // restores them; only a label with no usable normal geometry yet takes
    // the given one. Unknown keys of the label's entry stay.
    void update(std::string const& label, WindowStateRecord const& now);

    // Writes everything held in memory to the file atomically (a temporary
    // file beside it, then a rename), creating the folder when missing.
    Result<void> save() const;

    std::filesystem::path const& file() const { return m_file; }

private:
    std::filesystem::path m_file;
    Json m_root = Json::object();
};


} // namespace shell
