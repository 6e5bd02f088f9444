// The table of interface files compiled into the executable. Each entry is
// Brotli-compressed and decompressed on every request; nothing is cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

enum class DigestKind { Script, Style };

struct Digest {
    DigestKind kind;
    std::string value; // "'sha256-<base64>'"
    bool operator==(Digest const&) const = default;
};

struct EmbeddedFile {
    std::string_view key; // request path, "/index.html"
    std::span<unsigned char const> compressed;
};

class EmbeddedTable {
public:
    EmbeddedTable() = default;
    EmbeddedTable(std::vector<EmbeddedFile> files, std::vector<Digest> global_digests,
                  std::map<std::string, std::vector<Digest>, std::less<>> page_digests);

    // The file's bytes in a new buffer; none when the key is unknown or the
    // stored bytes do not decompress (corrupt or truncated data).
    std::optional<std::vector<unsigned char>> get(std::string_view key) const;

    // The global script digests followed by the file's own list.
    std::vector<Digest> digests(std::string_view key) const;

    // Every key with its stored (compressed) bytes.
    void iterate(std::function<void(std::string_view, std::span<unsigned char const>)> const& fn) const;

    size_t size() const { return m_files.size(); }

private:
    std::map<std::string_view, std::span<unsigned char const>, std::less<>> m_files;
    std::vector<Digest> m_global;
    std::map<std::string, std::vector<Digest>, std::less<>> m_pages;
};

// Decodes a whole Brotli stream through 4 KiB buffers. None when the stream
// is corrupt, truncated or followed by extra bytes.
std::optional<std::vector<unsigned char>> brotli_decompress(std::span<unsigned char const> in);

} // namespace shell

// Filled by the build from the page's build output (generated source).
namespace embedded_gen {
shell::EmbeddedTable make_table();
}
