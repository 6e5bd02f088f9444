#include "geometry.h"

#include "shell/window_state.h"

#include "base/json.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

namespace geometry {

namespace {

namespace fs = std::filesystem;

// NaN means "nothing noted"; note_scale never stores one.
std::atomic<double> g_noted_scale { std::numeric_limits<double>::quiet_NaN() };

std::optional<std::string> read_text(fs::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return std::move(text).str();
}

// A JSON number that is a non-negative integer (2560, not 2560.0 or -1).
std::optional<uint64_t> non_negative_integer(Json const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0)
        return static_cast<uint64_t>(it->get<int64_t>());
    return std::nullopt;
}

uint32_t to_u32(int64_t v)
{
    return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max()));
}

int32_t to_i32(int64_t v)
{
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// max(N(factor × length), 1), N rounding halves away from zero.
uint32_t scaled_length(double factor, uint32_t length)
{
    double v = std::round(factor * static_cast<double>(length));
    if (!(v >= 1.0))
        return 1;
    if (v >= static_cast<double>(std::numeric_limits<uint32_t>::max()))
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

int64_t overlap(shell::Monitor const& m, int64_t x, int64_t y, int64_t w, int64_t h)
{
    int64_t mx = m.position.x, my = m.position.y;
    int64_t dx = std::min(mx + m.size.width, x + w) - std::max(mx, x);
    int64_t dy = std::min(my + m.size.height, y + h) - std::max(my, y);
    return dx >= 1 && dy >= 1 ? dx * dy : 0;
}

void write_scale(fs::path const& config_dir, double scale)
{
    std::error_code ec;
    fs::create_directories(config_dir, ec); // a failure shows in the write
    (void)base::write_file_atomically(config_dir / WINDOW_SCALE_FILE, format_scale(scale));
}

} // namespace

std::string format_scale(double scale)
{
    // Fixed notation with no precision is the shortest fixed form that reads
    // back as the same double; the longest (the smallest subnormal) takes 327
    // characters with its sign.
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, scale, std::chars_format::fixed);
    if (ec != std::errc())
        return {};
    return std::string(buffer, end);
}

std::optional<double> parse_saved_scale(std::string_view text)
{
    constexpr std::string_view space = " \t\n\r\f\v";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return std::nullopt;
    text = text.substr(first, text.find_last_not_of(space) - first + 1);
    if (text.starts_with('+'))
        text.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    if (!std::isfinite(value) || value < MIN_SAVED_SCALE || value > MAX_SAVED_SCALE)
        return std::nullopt;
    return value;
}

base::Result<void> discard_offscreen_state(fs::path const& config_dir,
                                            base::Result<std::vector<shell::Monitor>> const& monitors)
{
    fs::path state_file = config_dir / shell::WINDOW_STATE_FILENAME;
    auto text = read_text(state_file);
    if (!text)
        return base::ok();
    auto state = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (state.is_discarded() || !state.is_object())
        return base::ok();

    std::error_code ec;
    auto scale_status = fs::status(config_dir / WINDOW_SCALE_FILE, ec);
    if (ec || !fs::exists(scale_status)) {
        // No scale recorded at an earlier exit: the saved pixels cannot be
        // trusted for today's displays.
        fs::remove(state_file, ec);
        return base::ok();
    }

    if (!monitors.has_value())
        return monitors.error();
    if (monitors->empty())
        return base::ok();

    uint64_t max_width = 0, max_height = 0;
    for (auto const& m : *monitors) {
        max_width = std::max<uint64_t>(max_width, m.size.width);
        max_height = std::max<uint64_t>(max_height, m.size.height);
    }
    if (max_width == 0 || max_height == 0)
        return base::ok();

    bool removed = false;
    for (auto it = state.begin(); it != state.end();) {
        bool too_big = false;
        if (it->is_object()) {
            auto width = non_negative_integer(*it, "width");
            auto height = non_negative_integer(*it, "height");
            // Only a size given in whole, non-negative pixels is judged.
            too_big = width && height && (*width > max_width || *height > max_height);
        }
        if (too_big) {
            it = state.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    if (removed)
        (void)base::write_file_atomically(state_file,
                                           state.dump(2, ' ', false, Json::error_handler_t::replace));
    return base::ok();
}

void ensure_visible(shell::WindowHandle& window, fs::path const& config_dir)
{
    // 1. The scale factor recorded at the last exit.
    std::optional<double> saved;
    if (auto text = read_text(config_dir / WINDOW_SCALE_FILE))
        saved = parse_saved_scale(*text);

    // 2. Rescale a size saved in another scale's pixels.
    std::optional<shell::PhysicalSize> rescaled;
    auto current = window.scale_factor();
    if (current.has_value()) {
        note_scale(*current);
        if (saved && std::abs(*current - *saved) >= SCALE_EPSILON) {
            if (auto inner = window.inner_size(); inner.has_value()) {
                double factor = *current / *saved;
                shell::PhysicalSize asked { scaled_length(factor, inner->width), scaled_length(factor, inner->height) };
                if (window.set_inner_size(asked).has_value())
                    rescaled = asked;
            }
        }
    }

    // 3. The window as it is after the rescale. A window system may apply
    // a resize only later (the toolkit queues it until the configure event), so
    // the size asked for counts, with the frame the window has now.
    auto position = window.outer_position();
    auto outer = window.outer_size();
    auto inner = window.inner_size();
    if (!position.has_value() || !outer.has_value() || !inner.has_value())
        return;
    int64_t x = position->x, y = position->y;
    int64_t w = outer->width, h = outer->height;
    int64_t iw = inner->width, ih = inner->height;
    if (rescaled) {
        w = std::max<int64_t>(w - iw, 0) + rescaled->width;
        h = std::max<int64_t>(h - ih, 0) + rescaled->height;
        iw = rescaled->width;
        ih = rescaled->height;
    }
    if (w == 0 || h == 0)
        return;

    // 4-5. The monitor it mostly lies on; later ones win ties.
    auto monitors = window.available_monitors();
    if (!monitors.has_value())
        return;
    std::optional<shell::Monitor> target;
    int64_t best = 0;
    for (auto const& m : *monitors) {
        int64_t area = overlap(m, x, y, w, h);
        if (!target || area >= best) {
            target = m;
            best = area;
        }
    }
    if (best < 1) {
        auto primary = window.primary_monitor();
        if (primary.has_value() && primary->has_value())
            target = **primary;
        else if (!monitors->empty())
            target = monitors->front();
        else
            return;
    }

    // 6. The size that fits the work area less both margins.
    int64_t wx = target->work_position.x, wy = target->work_position.y;
    int64_t ww = target->work_size.width, wh = target->work_size.height;
    if (ww == 0 || wh == 0)
        return;
    int64_t fit_w = std::max<int64_t>(ww, 2 * EDGE_MARGIN + 1) - 2 * EDGE_MARGIN;
    int64_t fit_h = std::max<int64_t>(wh, 2 * EDGE_MARGIN + 1) - 2 * EDGE_MARGIN;
    int64_t new_w = std::min(fit_w, w);
    int64_t new_h = std::min(fit_h, h);

    // 7. Move inwards just far enough; too wide or tall aligns left or top.
    int64_t left = wx + EDGE_MARGIN, right = wx + ww - new_w - EDGE_MARGIN;
    int64_t new_x = std::min(std::max(left, right), std::max(left, x));
    int64_t top = wy + EDGE_MARGIN, bottom = wy + wh - new_h - EDGE_MARGIN;
    int64_t new_y = std::min(std::max(top, bottom), std::max(top, y));

    // 8. Shrink through the inner size, keeping the frame's share.
    if (w > fit_w || h > fit_h) {
        int64_t frame_w = iw > w ? 0 : w - iw;
        int64_t frame_h = ih > h ? 0 : h - ih;
        (void)window.set_inner_size({ to_u32(std::max<int64_t>(new_w - frame_w, 1)),
                                      to_u32(std::max<int64_t>(new_h - frame_h, 1)) });
    }

    // 9.
    if (new_x != x || new_y != y)
        (void)window.set_outer_position({ to_i32(new_x), to_i32(new_y) });
}

void remember_scale(shell::WindowHandle& window, fs::path const& config_dir)
{
    auto scale = window.scale_factor();
    if (!scale.has_value())
        return;
    note_scale(*scale);
    write_scale(config_dir, *scale);
}

void note_scale(double scale)
{
    if (std::isfinite(scale))
        g_noted_scale.store(scale);
}

void remember_last_scale(fs::path const& config_dir)
{
    if (auto scale = noted_scale())
        write_scale(config_dir, *scale);
}

std::optional<double> noted_scale()
{
    double v = g_noted_scale.load();
    if (std::isnan(v))
        return std::nullopt;
    return v;
}

void forget_noted_scale()
{
    g_noted_scale.store(std::numeric_limits<double>::quiet_NaN());
}

} // namespace geometry
