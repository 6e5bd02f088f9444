// What the rest of the program may ask of a window, in physical pixels.
// The GTK implementation is GtkWindowHandle (window_gtk.h); tests use fakes.
// All calls happen on the main thread.
#pragma once

#include "shell/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct PhysicalSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(PhysicalSize const&) const = default;
};

struct PhysicalPosition {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(PhysicalPosition const&) const = default;
};

struct Monitor {
    PhysicalPosition position;
    PhysicalSize size;
    PhysicalPosition work_position; // the part not covered by panels and docks
    PhysicalSize work_size;
    bool operator==(Monitor const&) const = default;
};

class WindowHandle {
public:
    virtual ~WindowHandle() = default;

    virtual std::string const& label() const = 0;
    virtual Result<double> scale_factor() const = 0;
    virtual Result<PhysicalSize> inner_size() const = 0;
    virtual Result<PhysicalSize> outer_size() const = 0;
    virtual Result<PhysicalPosition> outer_position() const = 0;
    virtual Result<void> set_inner_size(PhysicalSize) = 0;
    virtual Result<void> set_outer_position(PhysicalPosition) = 0;
    virtual Result<std::vector<Monitor>> available_monitors() const = 0;
    // None when the system names no primary monitor.
    virtual Result<std::optional<Monitor>> primary_monitor() const = 0;

    // Window flags kept by the window-state plug-in.
    virtual bool is_maximized() const { return false; }
    virtual bool is_fullscreen() const { return false; }
    virtual bool is_visible() const { return true; }
    virtual bool is_decorated() const { return true; }
    virtual void set_maximized(bool) {}
    virtual void set_fullscreen(bool) {}
    virtual void set_decorated(bool) {}

    // What the page's drag regions and window queries ask for.
    virtual bool is_focused() const { return false; }
    virtual std::string title() const { return {}; }
    // Moves the window with the pointer while its primary button is held.
    virtual Result<void> start_dragging() { return Error("this window cannot be dragged"); }
    virtual void toggle_maximize() { set_maximized(!is_maximized()); }
};

} // namespace shell
