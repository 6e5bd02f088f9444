// The GTK window behind WindowHandle, in physical pixels: GTK's logical
// sizes and positions times the window's scale. Main thread only.
#pragma once

#include "shell/window.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// Borrows the GtkWindow without taking a reference, so the handle must be dropped when the window
// is destroyed; GtkApp does so in window_destroyed. Values going out are multiplied by the scale
// and values coming in are divided by it.
class GtkWindowHandle final : public WindowHandle {
public:
    GtkWindowHandle(std::string label, GtkWindow* window) : m_label(std::move(label)), m_window(window) {}

    std::string const& label() const override { return m_label; }

    Result<double> scale_factor() const override
    {
        return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(m_window)));
    }

    // Never below 1, so the divisions in the setters cannot divide by zero.
    int scale() const { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(m_window))); }

    // At scale 2 a logical 800 x 600 is given as 1600 x 1200. Negative results are raised to 0
    // before the cast, which would otherwise turn them into huge unsigned numbers.
    Result<PhysicalSize> inner_size() const override
    {
        int w = 0, h = 0;
        gtk_window_get_size(m_window, &w, &h);
        return PhysicalSize { static_cast<uint32_t>(std::max(0, w * scale())), static_cast<uint32_t>(std::max(0, h * scale())) };
    }

    // Before the window is shown GTK reports the size it will ask for, with
    // every resize so far; the frame is not known yet.
    bool mapped() const { return gtk_widget_get_mapped(GTK_WIDGET(m_window)); }

    // The frame extents include the window manager's title bar and borders. Until the window is
    // mapped the inner size stands in for them.
    Result<PhysicalSize> outer_size() const override
    {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(m_window));
        if (!gdk || !mapped())
            return inner_size();
        GdkRectangle r;
        gdk_window_get_frame_extents(gdk, &r);
        return PhysicalSize { static_cast<uint32_t>(std::max(0, r.width * scale())), static_cast<uint32_t>(std::max(0, r.height * scale())) };
    }

    // Takes the first source that applies: before mapping, the position last asked for; without
    // one, GTK's own idea of the position; once mapped, the corner of the frame.
    Result<PhysicalPosition> outer_position() const override
    {
        if (!mapped() && m_asked_position)
            return *m_asked_position;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(m_window));
        if (!gdk || !mapped()) {
            int x = 0, y = 0;
            gtk_window_get_position(m_window, &x, &y);
            return PhysicalPosition { x * scale(), y * scale() };
        }
        GdkRectangle r;
        gdk_window_get_frame_extents(gdk, &r);
        return PhysicalPosition { r.x * scale(), r.y * scale() };
    }

    // The division drops the remainder: 801 at scale 2 asks for 400 logical pixels and reads back
    // as 800. A width or height of 0 becomes 1 logical pixel, as gtk_window_resize accepts only
    // positive sizes.
    Result<void> set_inner_size(PhysicalSize s) override
    {
        gtk_window_resize(m_window, std::max<int>(1, static_cast<int>(s.width) / scale()),
                          std::max<int>(1, static_cast<int>(s.height) / scale()));
        return ok();
    }

    // The kept position is rounded as the move itself is: at scale 2 an x of 101 moves to logical
    // 50 and is remembered as 100. Division is towards zero, so -3 becomes -1 and is remembered as
    // -2.
    Result<void> set_outer_position(PhysicalPosition p) override
    {
        gtk_window_move(m_window, p.x / scale(), p.y / scale());
        // GTK reports no position for a window not yet shown: keep the one
        // it will be shown at.
        if (!mapped())
            m_asked_position = PhysicalPosition { p.x / scale() * scale(), p.y / scale() * scale() };
        return ok();
    }

    Result<std::vector<Monitor>> available_monitors() const override { return list_monitors(); }

    bool is_maximized() const override { return gtk_window_is_maximized(m_window); }
    // The state lives on the native window, so the answer is false until the widget is realized.
    bool is_fullscreen() const override
    {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(m_window));
        return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
    }
    bool is_visible() const override { return gtk_widget_get_visible(GTK_WIDGET(m_window)); }
    bool is_decorated() const override { return gtk_window_get_decorated(m_window); }
    // This and the full-screen setter are requests to the window manager, so is_maximized and
    // is_fullscreen may give the old answer just after the call.
    void set_maximized(bool on) override { on ? gtk_window_maximize(m_window) : gtk_window_unmaximize(m_window); }
    void set_fullscreen(bool on) override { on ? gtk_window_fullscreen(m_window) : gtk_window_unfullscreen(m_window); }
    void set_decorated(bool on) override { gtk_window_set_decorated(m_window, on); }
    bool is_focused() const override { return gtk_window_is_active(m_window); }
    std::string title() const override
    {
        // GTK gives null for a window without a title, and a std::string must not be built from
        // null.
        char const* t = gtk_window_get_title(m_window);
        return t ? t : "";
    }

    // Handed to the window manager (or GDK's own move loop without one)
    // at the pointer's current place, as from a press on a title bar.
    Result<void> start_dragging() override
    {
        // Each lookup depends on the one before, so a missing display or seat ends in the same
        // error as a missing pointer.
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(m_window));
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer)
            return Error("no pointer to drag the window with");
        int x = 0, y = 0;
        // These are root coordinates in GTK's logical pixels, which is what the drag call expects,
        // so they are not multiplied by the scale.
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(m_window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
        return ok();
    }

    // A display without a primary monitor is a success with an empty value; only a missing display
    // is an error.
    Result<std::optional<Monitor>> primary_monitor() const override
    {
        GdkDisplay* display = gdk_display_get_default();
        if (!display)
            return Error("no display");
        GdkMonitor* m = gdk_display_get_primary_monitor(display);
        if (!m)
            return std::optional<Monitor>();
        return std::optional<Monitor>(to_monitor(m));
    }

    // Uses the monitor's own scale, not the window's: a logical 1920 x 1080 at scale 2 becomes
    // 3840 x 2160. Its position is multiplied by the same factor.
    static Monitor to_monitor(GdkMonitor* m)
    {
        int s = std::max(1, gdk_monitor_get_scale_factor(m));
        GdkRectangle g, w;
        gdk_monitor_get_geometry(m, &g);
        gdk_monitor_get_workarea(m, &w);
        return Monitor { { g.x * s, g.y * s },
                         { static_cast<uint32_t>(g.width * s), static_cast<uint32_t>(g.height * s) },
                         { w.x * s, w.y * s },
                         { static_cast<uint32_t>(w.width * s), static_cast<uint32_t>(w.height * s) } };
    }

    // Static, so that GtkApp::monitors can list the monitors without a window. The order is GDK's
    // index order.
    static Result<std::vector<Monitor>> list_monitors()
    {
        GdkDisplay* display = gdk_display_get_default();
        if (!display)
            return Error("no display");
        std::vector<Monitor> out;
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            out.push_back(to_monitor(gdk_display_get_monitor(display, i)));
        return out;
    }

private:
    std::string m_label;
    GtkWindow* m_window;
    // Written only while the window is not mapped, and already rounded to a multiple of the scale.
    std::optional<PhysicalPosition> m_asked_position;
};

} // namespace shell
