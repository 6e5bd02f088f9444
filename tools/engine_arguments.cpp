// Prints, as a JSON list, the arguments the application starts the engine
// with for a model file, port and context size, with the thread counts
// read here as the spawner reads them (this process's CPUs and quota), a
// reasoning budget of 0 and every layer offered to the GPU, as the page
// asks. The page's tests against the real engine start it with these.
//
//   kelo_engine_arguments MODEL PORT CONTEXT
#include "llama.h"

#include <charconv>
#include <cstdio>
#include <string_view>

namespace {

template <typename T>
bool parse(std::string_view text, T& out)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

} // namespace

int main(int argc, char** argv)
{
    std::uint16_t port = 0;
    std::uint32_t context = 0;
    if (argc != 4 || !parse(argv[2], port) || !parse(argv[3], context)) {
        std::fprintf(stderr, "usage: kelo_engine_arguments MODEL PORT CONTEXT\n");
        return 2;
    }
    auto const args = llama::engine_arguments(argv[1], port, context, -1, 0, llama::engine_threads_now(), std::nullopt);
    std::puts(Json(args).dump().c_str());
    return 0;
}
