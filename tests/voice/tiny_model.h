// A whisper model file in the library's own format, small enough to write
// in a test: four encoder and decoder layers of width 32 (the shape of a
// "tiny" model, narrower, unless told) and the English vocabulary size. The encoder has
// fixed pseudo-random weights (matrices in 16-bit floats, as the library's
// CPU convolution wants them); the decoder's layers add nothing, so what it
// writes follows from its position alone: a timestamp, "hello", " world", the
// last timestamp, end of text. Whatever the sound, the transcript is
// "hello world", and a full transcription takes moments.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace voice_test {

// The trimmed transcript; each segment reads " hello world".
inline constexpr char const* tiny_model_says = "hello world";

// The file: `head`, then `pad` bytes of `pad_byte`, then `tail`.
struct TinyModel {
    static constexpr char pad_byte = 'x';
    std::string head;
    uint64_t pad = 0;
    std::string tail;

    uint64_t size() const { return head.size() + pad + tail.size(); }
    // `n` bytes from `offset`, which must lie inside the file.
    void read(uint64_t offset, char* out, size_t n) const
    {
        for (; n > 0; ++offset, ++out, --n)
            *out = offset < head.size()       ? head[offset]
                : offset < head.size() + pad ? pad_byte
                                             : tail[offset - head.size() - pad];
    }
};

// The model; `size`, when larger than the model needs, pads it to exactly
// that many bytes with one long unused vocabulary word. `n_state` 384 gives
// the width of a real "tiny" model, and so its work per second of sound.
inline TinyModel tiny_model(uint64_t size = 0, int32_t n_state = 32)
{
    int32_t const n_vocab = 51864, n_audio_ctx = 1500, n_layer = 4;
    int32_t const n_head = n_state >= 128 ? n_state / 64 : 1;
    int32_t const n_text_ctx = 448, n_mels = 80, n_fft = 201;
    std::string out;
    auto raw = [&](void const* p, size_t n) { out.append(static_cast<char const*>(p), n); };
    auto i32 = [&](int32_t v) { raw(&v, 4); };
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return (float(seed >> 8) / float(1u << 24) - 0.5f) * 0.1f;
    };

    i32(0x67676d6c); // "ggml"
    for (int32_t v : { n_vocab, n_audio_ctx, n_state, n_head, n_layer, n_text_ctx, n_state, n_head, n_layer, n_mels, 1 })
        i32(v);
    i32(n_mels);
    i32(n_fft);
    for (int i = 0; i < n_mels * n_fft; ++i) {
        float v = next() + 0.05f;
        raw(&v, 4);
    }
    // A few words (the blank one is required: the library suppresses it);
    // the library names the rest of the vocabulary itself.
    std::vector<std::string> words = { " hello", " world", " the", " a", ".", " " };
    size_t const vocab_at = out.size();
    i32(int32_t(words.size()));
    for (auto const& w : words) {
        i32(int32_t(w.size()));
        out += w;
    }
    size_t const tensors_at = out.size();

    // The decoder's tokens and its input at each position, in dimensions of
    // their own: the logit of a token is its row of the token embedding
    // against the normalised sum of the input token's row and the
    // position's row, and the position's row is far the larger.
    int32_t const hello = 0, world = 1, end_of_text = 50256, first_ts = 50363, last_ts = n_vocab - 1;
    int const ts_dim = 0, hello_dim = 1, world_dim = 2, eot_dim = 3, last_ts_dim = 4;
    auto token_row = [&](int32_t token, int dim) {
        if (token == hello)
            return dim == hello_dim ? 4.0f : 0.0f;
        if (token == world)
            return dim == world_dim ? 4.0f : 0.0f;
        if (token == end_of_text)
            return dim == eot_dim ? 4.0f : 0.0f;
        if (token == last_ts)
            return dim == ts_dim || dim == last_ts_dim ? 4.0f : 0.0f;
        if (token >= first_ts)
            return dim == ts_dim ? 4.0f : 0.0f;
        return 0.0f;
    };
    // Position 0 holds the start token; each position predicts the next one.
    auto position_row = [&](int32_t position, int dim) {
        int want = position == 0 ? ts_dim : position == 1 ? hello_dim : position == 2 ? world_dim : position == 3 ? last_ts_dim : eot_dim;
        return dim == want ? 32.0f : 0.0f;
    };

    enum Fill { Random, Ones, Zeros, Tokens, Positions };
    auto tensor = [&](std::string const& name, std::vector<int32_t> ne, Fill fill, bool half) {
        i32(int32_t(ne.size()));
        i32(int32_t(name.size()));
        i32(half ? 1 : 0);
        size_t count = 1;
        for (auto n : ne) {
            i32(n);
            count *= size_t(n);
        }
        out += name;
        for (size_t i = 0; i < count; ++i) {
            int32_t row = int32_t(i / size_t(ne[0]));
            int dim = int(i % size_t(ne[0]));
            float v = fill == Ones  ? 1.0f
                : fill == Zeros     ? 0.0f
                : fill == Tokens    ? token_row(row, dim)
                : fill == Positions ? position_row(row, dim)
                                    : next();
            if (half) {
                _Float16 h = _Float16(v);
                raw(&h, 2);
            } else
                raw(&v, 4);
        }
    };
    // `live`: the encoder's layers compute; the decoder's are zero, so its
    // residual stream is its token plus its position.
    auto block = [&](std::string const& p, bool live) {
        tensor(p + "mlp_ln.weight", { n_state }, Ones, false);
        tensor(p + "mlp_ln.bias", { n_state }, Zeros, false);
        tensor(p + "mlp.0.weight", { n_state, 4 * n_state }, Random, true);
        tensor(p + "mlp.0.bias", { 4 * n_state }, Zeros, false);
        tensor(p + "mlp.2.weight", { 4 * n_state, n_state }, live ? Random : Zeros, true);
        tensor(p + "mlp.2.bias", { n_state }, Zeros, false);
    };
    auto attention = [&](std::string const& p, std::string const& a, bool live) {
        tensor(p + a + "_ln.weight", { n_state }, Ones, false);
        tensor(p + a + "_ln.bias", { n_state }, Zeros, false);
        tensor(p + a + ".query.weight", { n_state, n_state }, Random, true);
        tensor(p + a + ".query.bias", { n_state }, Zeros, false);
        tensor(p + a + ".key.weight", { n_state, n_state }, Random, true);
        tensor(p + a + ".value.weight", { n_state, n_state }, Random, true);
        tensor(p + a + ".value.bias", { n_state }, Zeros, false);
        tensor(p + a + ".out.weight", { n_state, n_state }, live ? Random : Zeros, true);
        tensor(p + a + ".out.bias", { n_state }, Zeros, false);
    };

    tensor("encoder.positional_embedding", { n_state, n_audio_ctx }, Random, false);
    tensor("encoder.conv1.weight", { 3, n_mels, n_state }, Random, true);
    tensor("encoder.conv1.bias", { 1, n_state }, Zeros, false);
    tensor("encoder.conv2.weight", { 3, n_state, n_state }, Random, true);
    tensor("encoder.conv2.bias", { 1, n_state }, Zeros, false);
    tensor("encoder.ln_post.weight", { n_state }, Ones, false);
    tensor("encoder.ln_post.bias", { n_state }, Zeros, false);
    for (int l = 0; l < n_layer; ++l) {
        std::string p = "encoder.blocks." + std::to_string(l) + ".";
        block(p, true);
        attention(p, "attn", true);
    }
    tensor("decoder.positional_embedding", { n_state, n_text_ctx }, Positions, false);
    tensor("decoder.token_embedding.weight", { n_state, n_vocab }, Tokens, true);
    tensor("decoder.ln.weight", { n_state }, Ones, false);
    tensor("decoder.ln.bias", { n_state }, Zeros, false);
    for (int l = 0; l < n_layer; ++l) {
        std::string p = "decoder.blocks." + std::to_string(l) + ".";
        block(p, false);
        attention(p, "attn", false);
        attention(p, "cross_attn", false);
    }

    // Padding: one more word, as long as the size asks.
    TinyModel model;
    size_t const word_overhead = 4;
    if (size > out.size() + word_overhead) {
        model.pad = size - out.size() - word_overhead;
        int32_t count = int32_t(words.size() + 1);
        std::memcpy(out.data() + vocab_at, &count, 4);
        int32_t pad = int32_t(model.pad);
        model.head = out.substr(0, tensors_at);
        model.head.append(reinterpret_cast<char const*>(&pad), 4);
        model.tail = out.substr(tensors_at);
    } else
        model.head = std::move(out);
    return model;
}

inline bool write_tiny_model(std::filesystem::path const& path, uint64_t size = 0, int32_t n_state = 32)
{
    TinyModel model = tiny_model(size, n_state);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(model.head.data(), 1, model.head.size(), f) == model.head.size();
    std::string pad(64 * 1024, TinyModel::pad_byte);
    for (uint64_t left = model.pad; ok && left > 0;) {
        size_t n = size_t(std::min<uint64_t>(left, pad.size()));
        ok = std::fwrite(pad.data(), 1, n, f) == n;
        left -= n;
    }
    ok = ok && std::fwrite(model.tail.data(), 1, model.tail.size(), f) == model.tail.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace voice_test
