// Typed readers for a command's argument object. Each names the key and the
// command in its error, and none accepts a value of another type: no string
// for a number, no fraction, sign or overflow for an unsigned integer, no
// non-string for text.
#pragma once

#include "shell/result.h"

#include "base/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shell {


class Args {
public:
    Args(std::string_view command, Json const& object) : m_command(command), m_object(object) {}

    Result<std::string> text(std::string_view key) const;
    // A string, null or an absent key (the last two mean none).
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<uint64_t> u64(std::string_view key) const;
    Result<uint32_t> u32(std::string_view key) const;
    Result<int32_t> i32(std::string_view key) const;

private:
    template<typename T>
    Result<T> integer(std::string_view key, std::string_view expected) const;
    Json const* find(std::string_view key) const;
    Error missing(std::string_view key) const;
    Error invalid(std::string_view key, std::string_view expected, Json const& got) const;

    std::string_view m_command;
    Json const& m_object;
};

// How a value looks in an error text: its JSON form, cut short.
std::string describe_json(Json const& value);

} // namespace shell
