/*
 * Holds the saved window states as one JSON tree in memory and converts its entries to and from
 * records. Both saved and update read an entry through parse_record, so a damaged entry counts as
 * no entry in either. Updates change known keys in place, which lets unknown ones survive until
 * save writes the whole tree. Loading has to come before the first update, as it discards what is
 * held.
 */
#include "shell/window_state.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {

namespace {


// The JSON library keeps non-negative parsed integers as unsigned and negative ones as signed,
// hence two range checks. For uint32_t, 4294967296 fails the first and -1 the second; a number
// such as 800.0 is floating point and gives none.
template<typename T>
std::optional<T> integer_in_range(Json const& object, char const* key)
{
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return std::nullopt;
        return static_cast<T>(v);
    }
    if (it->is_number_integer()) {
        auto v = it->get<int64_t>();
        if (v < static_cast<int64_t>(std::numeric_limits<T>::min())
            || v > static_cast<int64_t>(std::numeric_limits<T>::max()))
            return std::nullopt;
        return static_cast<T>(v);
    }
    return std::nullopt;
}

bool flag_or(Json const& object, char const* key, bool fallback)
{
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// All four numbers are required, while each flag falls back to the record's own default, so those
// defaults are set in one place.
std::optional<WindowStateRecord> parse_record(Json const& entry)
{
    if (!entry.is_object())
        return std::nullopt;
    auto width = integer_in_range<uint32_t>(entry, "width");
    auto height = integer_in_range<uint32_t>(entry, "height");
    auto x = integer_in_range<int32_t>(entry, "x");
    auto y = integer_in_range<int32_t>(entry, "y");
    if (!width || !height || !x || !y)
        return std::nullopt;
    WindowStateRecord r;
    r.width = *width;
    r.height = *height;
    r.x = *x;
    r.y = *y;
    r.maximized = flag_or(entry, "maximized", r.maximized);
    r.visible = flag_or(entry, "visible", r.visible);
    r.decorated = flag_or(entry, "decorated", r.decorated);
    r.fullscreen = flag_or(entry, "fullscreen", r.fullscreen);
    return r;
}

} // namespace

Result<void> WindowStateStore::load()
{
    // Emptied first, so that each error return below leaves an empty object, the form the other
    // methods rely on.
    m_root = Json::object();
    std::error_code ec;
    // If the existence check itself fails, control goes on to the open below, which reports the
    // error.
    if (!std::filesystem::exists(m_file, ec) && !ec)
        return ok();
    std::ifstream in(m_file, std::ios::binary);
    if (!in)
        return Error::from_errno("could not open " + m_file.string(), errno);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return Error("could not read " + m_file.string());
    // With exceptions off, bad text gives a discarded value. An empty file ends there too, as an
    // error and not as an empty store.
    auto parsed = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded())
        return Error("could not parse " + m_file.string() + ": not JSON");
    if (!parsed.is_object())
        return Error("could not parse " + m_file.string() + ": not a JSON object");
    m_root = std::move(parsed);
    return ok();
}

std::optional<WindowStateRecord> WindowStateStore::saved(std::string_view label) const
{
    auto it = m_root.find(label);
    if (it == m_root.end())
        return std::nullopt;
    return parse_record(*it);
}

void WindowStateStore::update(std::string const& label, WindowStateRecord const& now)
{
    // A new label is created here as null, which parse_record reads as no earlier record. The old
    // values must be read before the assignments below overwrite them.
    Json& entry = m_root[label];
    std::optional<WindowStateRecord> before = parse_record(entry);
    if (!entry.is_object())
        entry = Json::object();

    WindowStateRecord next = now;
    // With 800 x 600 saved, an update from a window maximised at 1920 x 1080 keeps 800 x 600 and
    // sets only the flags. Without a usable earlier record, 1920 x 1080 is stored.
    if ((now.maximized || now.fullscreen) && before) {
        // The size and position of a maximised or full-screen window are the
        // screen's; keep the normal ones so that leaving the state restores them.
        next.width = before->width;
        next.height = before->height;
        next.x = before->x;
        next.y = before->y;
    }
    entry["width"] = next.width;
    entry["height"] = next.height;
    entry["x"] = next.x;
    entry["y"] = next.y;
    entry["maximized"] = next.maximized;
    entry["visible"] = next.visible;
    entry["decorated"] = next.decorated;
    entry["fullscreen"] = next.fullscreen;
}

Result<void> WindowStateStore::save() const
{
    std::error_code ec;
    // A bare file name has an empty parent path, which create_directories would report as an
    // error.
    if (m_file.has_parent_path()) {
        std::filesystem::create_directories(m_file.parent_path(), ec);
        if (ec)
            return Error("could not create " + m_file.parent_path().string() + ": " + ec.message());
    }
    // Invalid UTF-8 in a label or an unknown key is written as the replacement character; the
    // default handler would throw instead.
    return base::write_file_atomically(m_file, m_root.dump(2, ' ', false, Json::error_handler_t::replace));
}

} // namespace shell
