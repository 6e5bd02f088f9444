// Test helper: starts an engine and ends without stopping it, the way a
// crashing application would. Prints the engine's process id.
// Usage: engine_parent <app-data> <engine> <model>
#include "llama.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    static llama::ServerState state;
    llama::StartArgs args;
    args.model_path = argv[3];
    args.context_size = 512;
    auto r = llama::start_server_from(state, argv[1], { argv[2] }, args);
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().text().c_str());
        return 1;
    }
    std::printf("%d\n", *llama::engine_pid(state));
    std::fflush(stdout);
    ::_exit(0);
}
