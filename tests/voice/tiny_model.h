// A whisper model file in the library's own format, small enough to write
// in a test: four encoder and decoder layers of width 32 (the shape of a "tiny" model, narrower) and the English
// vocabulary size, with fixed pseudo-random weights (matrices in 16-bit
// floats, as the library's CPU convolution wants them). It loads and runs a
// full transcription; what it writes is noise.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace voice_test {

inline bool write_tiny_model(std::filesystem::path const& path)
{
    int32_t const n_vocab = 51864, n_audio_ctx = 1500, n_state = 32, n_head = 1, n_layer = 4;
    int32_t const n_text_ctx = 448, n_mels = 80, n_fft = 201;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    auto i32 = [&](int32_t v) { std::fwrite(&v, 4, 1, f); };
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
        std::fwrite(&v, 4, 1, f);
    }
    // A few words (the blank one is required: the library suppresses it);
    // the library names the rest of the vocabulary itself.
    std::vector<std::string> words = { "hello", " world", " the", " a", ".", " " };
    i32(int32_t(words.size()));
    for (auto const& w : words) {
        i32(int32_t(w.size()));
        std::fwrite(w.data(), 1, w.size(), f);
    }

    // Random fills are the weight matrices, stored as 16-bit floats; the
    // rest (norms, biases, positions) stay 32-bit.
    // The token embedding is zero but for the end-of-text row, which the
    // decoder's final bias points at: every run ends after a few tokens,
    // so a full transcription takes moments.
    enum Fill { Random, Ones, Zeros, Position, EndOfText };
    int32_t const end_of_text = 50256;
    auto tensor = [&](std::string const& name, std::vector<int32_t> ne, Fill fill) {
        bool half = fill == Random || fill == EndOfText;
        i32(int32_t(ne.size()));
        i32(int32_t(name.size()));
        i32(half ? 1 : 0);
        size_t count = 1;
        for (auto n : ne) {
            i32(n);
            count *= size_t(n);
        }
        std::fwrite(name.data(), 1, name.size(), f);
        for (size_t i = 0; i < count; ++i) {
            float v = fill == Ones ? 1.0f
                : fill == Zeros    ? 0.0f
                : fill == EndOfText ? (int32_t(i / size_t(n_state)) == end_of_text ? 1.0f : 0.0f)
                                    : next();
            if (half) {
                _Float16 h = _Float16(v);
                std::fwrite(&h, 2, 1, f);
            } else
                std::fwrite(&v, 4, 1, f);
        }
    };
    auto block = [&](std::string const& p) {
        tensor(p + "mlp_ln.weight", { n_state }, Ones);
        tensor(p + "mlp_ln.bias", { n_state }, Zeros);
        tensor(p + "mlp.0.weight", { n_state, 4 * n_state }, Random);
        tensor(p + "mlp.0.bias", { 4 * n_state }, Zeros);
        tensor(p + "mlp.2.weight", { 4 * n_state, n_state }, Random);
        tensor(p + "mlp.2.bias", { n_state }, Zeros);
    };
    auto attention = [&](std::string const& p, std::string const& a) {
        tensor(p + a + "_ln.weight", { n_state }, Ones);
        tensor(p + a + "_ln.bias", { n_state }, Zeros);
        tensor(p + a + ".query.weight", { n_state, n_state }, Random);
        tensor(p + a + ".query.bias", { n_state }, Zeros);
        tensor(p + a + ".key.weight", { n_state, n_state }, Random);
        tensor(p + a + ".value.weight", { n_state, n_state }, Random);
        tensor(p + a + ".value.bias", { n_state }, Zeros);
        tensor(p + a + ".out.weight", { n_state, n_state }, Random);
        tensor(p + a + ".out.bias", { n_state }, Zeros);
    };

    tensor("encoder.positional_embedding", { n_state, n_audio_ctx }, Position);
    tensor("encoder.conv1.weight", { 3, n_mels, n_state }, Random);
    tensor("encoder.conv1.bias", { 1, n_state }, Zeros);
    tensor("encoder.conv2.weight", { 3, n_state, n_state }, Random);
    tensor("encoder.conv2.bias", { 1, n_state }, Zeros);
    tensor("encoder.ln_post.weight", { n_state }, Ones);
    tensor("encoder.ln_post.bias", { n_state }, Zeros);
    for (int l = 0; l < n_layer; ++l) {
        std::string p = "encoder.blocks." + std::to_string(l) + ".";
        block(p);
        attention(p, "attn");
    }
    tensor("decoder.positional_embedding", { n_state, n_text_ctx }, Position);
    tensor("decoder.token_embedding.weight", { n_state, n_vocab }, EndOfText);
    tensor("decoder.ln.weight", { n_state }, Ones);
    tensor("decoder.ln.bias", { n_state }, Ones);
    for (int l = 0; l < n_layer; ++l) {
        std::string p = "decoder.blocks." + std::to_string(l) + ".";
        block(p);
        attention(p, "attn");
        attention(p, "cross_attn");
    }
    return std::fclose(f) == 0;
}

} // namespace voice_test
