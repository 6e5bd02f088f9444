// Errors as values. GCC 12 has no std::expected in C++20, so this is a small
// stand-in with the same method names, to be swapped for it later.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

namespace base {

// One error text. Internal failures name what failed ("could not read x: ...");
// user-facing ones are the system's own sentences.
class Error {
public:
    Error() = default;
    explicit Error(std::string text) : m_text(std::move(text)) {}

    static Error from_errno(std::string const& what, int code)
    {
        return Error(what + ": " + std::strerror(code));
    }

    std::string const& text() const { return m_text; }

private:
    std::string m_text;
};

template<typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_v(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return m_v.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(m_v); }
    T const& value() const& { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }
    Error const& error() const { return std::get<1>(m_v); }

    T* operator->() { return &value(); }
    T const* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    T const& operator*() const& { return value(); }

    template<typename U>
    T value_or(U&& fallback) const
    {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, Error> m_v;
};

template<>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)), m_failed(true) {}

    bool has_value() const { return !m_failed; }
    explicit operator bool() const { return has_value(); }
    Error const& error() const { return m_error; }
    void value() const {}

private:
    Error m_error;
    bool m_failed = false;
};

inline Result<void> ok() { return {}; }

} // namespace base

// Unwraps a Result or returns its error from the enclosing function:
//     auto text = TRY(base::read_file(path));
// A GCC statement expression; the value is moved out.
#define TRY(expr)                                                   \
    ({                                                              \
        auto&& kelo_try_result_ = (expr);                           \
        if (!kelo_try_result_.has_value())                          \
            return kelo_try_result_.error();                        \
        std::move(kelo_try_result_).value();                        \
    })
