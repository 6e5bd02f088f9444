// Shared pieces of the engine tests: temporary folders, fake engines,
// the real engine's location, and small loopback HTTP helpers.
#pragma once

#include "llama.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace enginetest {

namespace fs = std::filesystem;

using test_support::TempDir;

using test_support::read_file;

// A file with these permissions (fake engines are executable).
inline void write_file(fs::path const& path, std::string const& bytes, fs::perms perms = fs::perms(0644))
{
    test_support::write_file(path, bytes);
    fs::permissions(path, perms);
}

// Polls `done` every 20 ms until it holds or `seconds` pass.
inline bool eventually(std::function<bool()> const& done, double seconds = 10)
{
    auto const until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Whether a process with this id exists at all (a zombie counts).
inline bool process_exists(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// An app-data folder with a models folder holding one (fake) model file.
struct AppData {
    TempDir dir;
    fs::path model;
    fs::path projector;
    AppData()
        : model(dir.path / "models" / "model.gguf")
        , projector(dir.path / "models" / "mmproj.gguf")
    {
        write_file(model, "not really a model");
        write_file(projector, "not really a projector");
    }
};

// A fake engine: a shell script named llama-server, so that its process
// name is the engine's.
inline fs::path fake_engine(fs::path const& folder, std::string const& body)
{
    auto path = folder / "llama-server";
    write_file(path, "#!/bin/sh\n" + body + "\n", fs::perms(0755));
    return path;
}

// The folder holding the real engine, from engine/build. Fails the calling
// test when the engine has not been built.
inline fs::path real_engine_dir()
{
    std::string cmd = std::string(KELO_ENGINE_BUILD) + " --print 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

#define REQUIRE_REAL_ENGINE(dir)                                                                                     \
    auto const dir = ::enginetest::real_engine_dir();                                                               \
    if (dir.empty() || !std::filesystem::exists(dir / "llama-server"))                                              \
        FAIL() << "the engine is not built: run engine/build (" KELO_ENGINE_BUILD ")";

inline llama::StartArgs start_args(fs::path const& model, std::uint32_t context = 512)
{
    llama::StartArgs a;
    a.model_path = model.string();
    a.context_size = context;
    a.gpu_layers = -1;
    a.reasoning_budget = 0;
    return a;
}

} // namespace enginetest
