// kelo-standin --port N --fixtures DIR [--runtime DIR] [--updates DIR]
// Serves the stand-in's endpoints on 127.0.0.1 until SIGINT or SIGTERM.
// Prints "listening on http://127.0.0.1:<port>" once it accepts requests,
// so that a script started with --port 0 can read the port it got.
// --runtime names the folder whose engine archive /api/runtime/<archive>
// serves (a build's runtime folder, written by scripts/pack-runtime).
#include "standin.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

int usage()
{
    std::fprintf(stderr, "usage: kelo-standin --port N --fixtures DIR [--runtime DIR] [--updates DIR]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    standin::Config config;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 0 || port > 65535)
                return usage();
            config.port = static_cast<uint16_t>(port);
        } else if (arg == "--fixtures" && i + 1 < argc) {
            config.fixtures = argv[++i];
        } else if (arg == "--runtime" && i + 1 < argc) {
            config.runtime = argv[++i];
        } else if (arg == "--updates" && i + 1 < argc) {
            config.updates = argv[++i];
        } else {
            return usage();
        }
    }
    if (config.fixtures.empty())
        return usage();
    for (auto const* dir : { &config.fixtures, &config.runtime, &config.updates }) {
        std::error_code ec;
        if (!dir->empty() && !std::filesystem::is_directory(*dir, ec)) {
            std::fprintf(stderr, "kelo-standin: not a folder: %s\n", dir->c_str());
            return 2;
        }
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN);
    auto server = standin::Server::start(config);
    if (!server.has_value()) {
        std::fprintf(stderr, "kelo-standin: %s\n", server.error().text().c_str());
        return 1;
    }
    std::printf("listening on %s\n", server.value()->url("").c_str());
    std::fflush(stdout);
    while (!g_stop)
        pause();
    server.value()->stop();
    return 0;
}
