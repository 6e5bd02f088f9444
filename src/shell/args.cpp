/*
 * Looks up one key in a command's argument object and turns its JSON value into a C++ value or an
 * error. The public readers share find(), and the integer ones go through integer(), which leaves
 * the range check to integer_in_range(). An absent key ends in missing() and a value of the wrong
 * type or range in invalid(), except that optional_text() takes absence as none.
 */
#include "shell/args.h"

#include <limits>

namespace shell {

namespace {

// JSON numbers arrive as signed, unsigned or floating values. A float is
// never taken as an integer: the page's JSON.stringify writes whole numbers
// without a fraction, so a float here is a fraction or out of every range.
template<typename T>
std::optional<T> integer_in_range(Json const& v)
{
    // Must come before the signed branch: is_number_integer() is also true for unsigned values,
    // and 18446744073709551615 read as int64_t would come out as -1.
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return static_cast<T>(u);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
        if constexpr (std::is_signed_v<T>) {
            if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max())
                return static_cast<T>(i);
        } else {
            // The sign is tested before the cast, because -1 cast to uint64_t becomes
            // 18446744073709551615 and would pass the limit for u64.
            if (i >= 0 && static_cast<uint64_t>(i) <= std::numeric_limits<T>::max())
                return static_cast<T>(i);
        }
    }
    return std::nullopt;
}

} // namespace

std::string describe_json(Json const& value)
{
    std::string s = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    // A 61-byte text becomes 57 bytes plus the dots, so the result stays within 60.
    if (s.size() > 60)
        s = s.substr(0, 57) + "...";
    return s;
}

Json const* Args::find(std::string_view key) const
{
    // Arguments that aren't an object hold no keys, so the readers report a missing key or, for
    // optional text, none.
    if (!m_object.is_object())
        return nullptr;
    auto it = m_object.find(key);
    return it == m_object.end() ? nullptr : &*it;
}

Error Args::missing(std::string_view key) const
{
    return Error("invalid args `" + std::string(key) + "` for command `" + std::string(m_command)
                 + "`: command " + std::string(m_command) + " missing required key " + std::string(key));
}

Error Args::invalid(std::string_view key, std::string_view expected, Json const& got) const
{
    return Error("invalid args `" + std::string(key) + "` for command `" + std::string(m_command)
                 + "`: invalid value " + describe_json(got) + ", expected " + std::string(expected));
}

Result<std::string> Args::text(std::string_view key) const
{
    Json const* v = find(key);
    if (!v)
        return missing(key);
    if (!v->is_string())
        return invalid(key, "a string", *v);
    return v->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const
{
    Json const* v = find(key);
    // Null is tested before the string check, which would otherwise reject it.
    if (!v || v->is_null())
        return std::optional<std::string>();
    if (!v->is_string())
        return invalid(key, "a string or null", *v);
    return std::optional<std::string>(v->get<std::string>());
}

template<typename T>
Result<T> Args::integer(std::string_view key, std::string_view expected) const
{
    Json const* v = find(key);
    if (!v)
        return missing(key);
    if (auto n = integer_in_range<T>(*v))
        return *n;
    return invalid(key, expected, *v);
}

Result<uint64_t> Args::u64(std::string_view key) const { return integer<uint64_t>(key, "u64"); }
Result<uint32_t> Args::u32(std::string_view key) const { return integer<uint32_t>(key, "u32"); }
Result<int32_t> Args::i32(std::string_view key) const { return integer<int32_t>(key, "i32"); }

} // namespace shell
