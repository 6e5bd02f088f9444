// The voice models of the stand-in's hub: the page's three built-in file
// names at the sizes the page lists, each a tiny generated model padded to
// that size (it loads, runs and always writes "hello world").
#include "standin.h"

#include "tiny_model.h"

#include <array>

namespace standin {

std::optional<VoiceModelFile> voice_model_file(std::string_view id)
{
    struct Listed {
        std::string_view id;
        uint64_t size;
    };
    static constexpr std::array<Listed, 3> listed { {
        { "ggerganov/whisper.cpp/ggml-tiny.en.bin", 77'704'715 },
        { "ggerganov/whisper.cpp/ggml-base.en.bin", 147'964'211 },
        { "ggerganov/whisper.cpp/ggml-small.en.bin", 487'614'201 },
    } };
    for (auto const& l : listed) {
        if (l.id != id)
            continue;
        auto model = std::make_shared<voice_test::TinyModel const>(voice_test::tiny_model(l.size));
        return VoiceModelFile { model->size(), [model](uint64_t offset, char* out, size_t n) { model->read(offset, out, n); } };
    }
    return std::nullopt;
}

} // namespace standin
