/*
 * Looks up compressed files by request path and unpacks one per call, and joins the digests that
 * go with a page. The table holds views of the keys and bytes rather than copies, so the storage
 * behind them must outlive it.
 */
#include "shell/embedded.h"

#include <brotli/decode.h>

namespace shell {

EmbeddedTable::EmbeddedTable(std::vector<EmbeddedFile> files, std::vector<Digest> global_digests,
                             std::map<std::string, std::vector<Digest>, std::less<>> page_digests)
    : m_global(std::move(global_digests))
    , m_pages(std::move(page_digests))
{
    for (auto const& f : files)
        m_files.emplace(f.key, f.compressed);
}

std::optional<std::vector<unsigned char>> EmbeddedTable::get(std::string_view key) const
{
    auto it = m_files.find(key);
    if (it == m_files.end())
        return std::nullopt;
    return brotli_decompress(it->second);
}

std::vector<Digest> EmbeddedTable::digests(std::string_view key) const
{
    // Starts from a copy of the global list, so an unknown key still gets those digests.
    std::vector<Digest> out = m_global;
    if (auto it = m_pages.find(key); it != m_pages.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
}

void EmbeddedTable::iterate(std::function<void(std::string_view, std::span<unsigned char const>)> const& fn) const
{
    for (auto const& [key, bytes] : m_files)
        fn(key, bytes);
}

std::optional<std::vector<unsigned char>> brotli_decompress(std::span<unsigned char const> in)
{
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st)
        return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(in.size());
    unsigned char inbuf[4096];
    unsigned char outbuf[4096];
    size_t pos = 0;
    size_t avail_in = 0;
    uint8_t const* next_in = inbuf;
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    for (;;) {
        // Input is refilled only when the decoder asks. If it wants more output space instead, the
        // loop comes round with an emptied outbuf and leaves the waiting input alone. A 10000-byte
        // stream is fed as 4096, 4096 and 1808 bytes.
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
            if (pos == in.size())
                break; // truncated
            size_t n = std::min(sizeof inbuf, in.size() - pos);
            std::copy_n(in.data() + pos, n, inbuf);
            pos += n;
            avail_in = n;
            next_in = inbuf;
        }
        size_t avail_out = sizeof outbuf;
        uint8_t* next_out = outbuf;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // avail_out is now the unused space: with 96 left, 4000 bytes are appended.
        out.insert(out.end(), outbuf, outbuf + (sizeof outbuf - avail_out));
        if (r == BROTLI_DECODER_RESULT_SUCCESS || r == BROTLI_DECODER_RESULT_ERROR)
            break;
    }
    // Success alone is not enough: extra bytes may remain in inbuf (avail_in) or not yet be copied
    // (pos). Empty input ends the loop at once, still wanting more, and so gives none.
    bool const whole = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0 && pos == in.size();
    BrotliDecoderDestroyInstance(st);
    if (!whole)
        return std::nullopt;
    return out;
}

} // namespace shell

// Builds without the page (the native unit tests) get an empty table; the
// application's generated source provides the real one.
namespace embedded_gen {
// Being weak, this definition gives way to an ordinary one at link time instead of clashing with
// it.
__attribute__((weak)) shell::EmbeddedTable make_table() { return {}; }
}
