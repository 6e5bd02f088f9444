/*
 * Checks and repairs UTF-8, tests names for use as one path component, and makes random hex
 * strings. is_valid_utf8 and to_valid_utf8 each carry their own decoder with the same limits, so a
 * change to what counts as well formed has to be made in both. The functions share no state.
 */
#include "base/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/random.h>

namespace base {

bool is_valid_utf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The high bits of the lead byte give the length: 0xC3 >> 5 is 0x6, so two bytes. A stray
        // continuation byte such as 0x80 matches no pattern and gives 0.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size())
            return false;
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 0x2)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Each length has a smallest code point it may encode. C0 AF decodes to 0x2F, which fits
        // in one byte, so it is refused; ED A0 80 decodes to 0xD800, a surrogate.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))
            || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s)
{
    static constexpr char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        std::uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        std::size_t k = 1;
        for (; len && k < len && i + k < s.size(); ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 0x2)
                break;
            cp = (cp << 6) | (cc & 0x3F);
        }
        bool const ok = len != 0 && k == len
            && !((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))
                || (cp >= 0xD800 && cp <= 0xDFFF));
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // One replacement per maximal bad run's first byte; the bytes
            // that were examined but did not continue it are looked at anew.
            out.append(replacement);
            // For E2 82 41 the loop stops at k = 2, so two bytes become one replacement and 41 is
            // then read as "A". The step is at least 1, so the loop always ends.
            i += std::max<std::size_t>(1, len == 0 ? 1 : k);
        }
    }
    return out;
}

bool is_single_component(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Result<std::string> random_hex(std::size_t count)
{
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        // getrandom may return fewer bytes than asked for, so each round fills from where the last
        // one stopped.
        ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
        if (n == -1 && errno == EINTR)
            continue;
        // A return of 0 sets no errno, so EIO is reported in its place.
        if (n <= 0)
            return Error::from_errno("could not read random bytes", n == 0 ? EIO : errno);
        got += static_cast<std::size_t>(n);
    }
    static char const digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (char c : bytes) {
        // Without the unsigned cast a byte of 0x80 or more could be negative and index before the
        // digits. 0xAF gives "af".
        auto b = static_cast<unsigned char>(c);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

} // namespace base
