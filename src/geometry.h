// Keeps the "main" window on a visible screen across display changes.
//
// The window-state store saves geometry in physical pixels, which depend on
// the display's scale factor; displays may have changed since the last run.
// Three guards, all in physical pixels, none of which reports a failure
// (whatever they cannot do they leave unchanged):
//   - discard_offscreen_state, before the window-state store loads its file:
//     drops saved states that fit on no attached display, and all of them
//     when no scale factor was recorded at an earlier exit;
//   - ensure_visible, after the window has been created and restored:
//     rescales it when the scale factor changed since the last exit, then
//     moves and, when needed, shrinks it into the work area of the display it
//     mostly lies on;
//   - remember_scale / remember_last_scale, at exit: record the scale factor
//     for the next start.
//
// Files, both in the app config folder: ".window-state.json" (the window-state
// store's; only each entry's "width" and "height" are read here) and
// ".window-scale.json" (the scale factor as bare decimal text, see
// format_scale).
//
// Thread: main thread. The noted scale factor is kept in an atomic, so
// note_scale and remember_last_scale are safe from any thread as well.
#pragma once

#include "base/result.h"
#include "shell/window.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace geometry {

// A recorded scale factor is used only inside this closed range (and finite).
inline constexpr double MIN_SAVED_SCALE = 0.5;
inline constexpr double MAX_SAVED_SCALE = 4.0;
// Scale factors closer than this count as equal.
inline constexpr double SCALE_EPSILON = std::numeric_limits<double>::epsilon();
// Gap kept between the window and each edge of the work area.
inline constexpr int64_t EDGE_MARGIN = 12;

inline constexpr char const* WINDOW_SCALE_FILE = ".window-scale.json";

// Prunes ".window-state.json" in config_dir before the window-state store
// reads it. `monitors` is the shell's monitor list as it could be had before
// any window exists; it is consulted only once the file has been read,
// parsed and the scale file found, so its error is given only then.
// Deletes the state file when ".window-scale.json" is missing; removes every
// entry whose "width" exceeds the largest monitor width or whose "height"
// exceeds the largest monitor height, and rewrites the file (pretty-printed,
// keys sorted, no trailing newline) only when something was removed. Only an
// entry with both sizes as non-negative integers is judged; any other entry
// stays. Unreadable or unparsable state is left untouched.
// Fails only with the monitor list's error; file failures are dropped.
base::Result<void> discard_offscreen_state(std::filesystem::path const& config_dir,
                                            base::Result<std::vector<shell::Monitor>> const& monitors);

// Rescales the restored window when its scale factor differs from the one
// recorded in config_dir, then moves it, and shrinks it when it is too
// large, into the work area of the monitor it overlaps most (the primary
// monitor, else the first, when it overlaps none), keeping EDGE_MARGIN
// pixels from each edge. Notes the window's scale factor (see note_scale).
void ensure_visible(shell::WindowHandle& window, std::filesystem::path const& config_dir);

// Writes the window's current scale factor to ".window-scale.json" in
// config_dir, creating the folder when missing, and notes it. Does nothing
// when the scale factor cannot be read.
void remember_scale(shell::WindowHandle& window, std::filesystem::path const& config_dir);

// Keeps the live window's scale factor in memory, so that it can still be
// recorded at exit after the window has been closed. The shell calls this
// whenever the scale factor is known or changes. Non-finite values are
// ignored.
void note_scale(double scale);

// Writes the last noted scale factor to ".window-scale.json" in config_dir,
// for an exit at which the window no longer exists. Nothing when no scale
// factor was noted in this run.
void remember_last_scale(std::filesystem::path const& config_dir);

// The last noted scale factor, if any; forget_noted_scale clears it (tests).
std::optional<double> noted_scale();
void forget_noted_scale();

// The scale file's text: the shortest decimal that reads back as the same
// double, never with an exponent, a whole number without a fraction
// (2.0 → "2", 1.5 → "1.5").
std::string format_scale(double scale);

// The recorded scale factor in the scale file's text: trimmed of white space
// at both ends, a decimal number, finite and within
// [MIN_SAVED_SCALE, MAX_SAVED_SCALE]; none otherwise.
std::optional<double> parse_saved_scale(std::string_view text);

} // namespace geometry
