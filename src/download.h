// File downloads into a folder of the app-data folder, with resume from a
// "<file>.part" file, progress events and cancel.
//
// Every large file comes this way: model files and projectors ("models"),
// the engine archive ("runtime") and voice model files ("voice"). A caller
// listens to "download://progress" and "download://finished" for its id,
// then calls `start`, and settles on the finished event.
#pragma once

#include "base/result.h"

#include "base/json.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#ifndef KELO_LOCAL_SERVICES
#define KELO_LOCAL_SERVICES 0
#endif

namespace download {

// Sends one event to every listener of the page. Thread-safe; called from
// the task thread that runs the transfer.
// Payloads keep their keys in the order the page's types list them.
using EventSink = std::function<void(std::string const& name, OrderedJson const& payload)>;

inline constexpr char const* progress_event = "download://progress";
inline constexpr char const* finished_event = "download://finished";

inline constexpr char const* already_downloading_text = "Already downloading";
inline constexpr char const* poisoned_lock_text = "poisoned lock: another task failed inside";

// The downloads in progress: download id to its cancel flag. An id is in
// `active` exactly while its transfer runs. The flag is shared by the map and
// the running transfer; it starts false.
struct DownloadState {
    std::mutex mutex;
    // Guarded by `mutex`.
    std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>> active;
    // Guarded by `mutex`. Set when a task failed while holding the lock; every
    // later use of the state then answers `poisoned_lock_text`.
    bool poisoned = false;
};

struct StartArgs {
    std::string id;
    std::string url;
    // A single path component: not empty, no "/", not "." or "..", no NUL.
    std::string filename;
    uint64_t expected_size = 0;
    // One of "models", "runtime", "voice"; none means "models".
    std::optional<std::string> dir;
};

// Whether plain http to 127.0.0.1 is allowed besides https.
enum class LoopbackHttp { Refused, Allowed };

struct Options {
    // Local builds talk to the stand-in server on 127.0.0.1 over plain http;
    // release builds accept https only. Tests may allow it explicitly.
    LoopbackHttp loopback_http = KELO_LOCAL_SERVICES ? LoopbackHttp::Allowed : LoopbackHttp::Refused;
    // A transfer that receives nothing for this long ends with an error
    // instead of holding its id for ever.
    std::chrono::seconds stall_timeout { 60 };
};

// Largest expected size accepted: the page's numbers are exact only up to 2^53.
inline constexpr uint64_t max_expected_size = (uint64_t(1) << 53) - 1;

// Fetches `args.url` into `<app_data>/<dir>/<filename>`, resuming from
// "<filename>.part". Blocking: runs on a task thread for the whole transfer.
// Answers Ok once the transfer has ended, whatever its outcome, after
// exactly one "download://finished" has gone to `sink`; the outcome travels
// only in that event. Fails, sending no event, with "Already downloading"
// when `args.id` is downloading, or with the poisoned-lock text.
base::Result<void> start(DownloadState& state, std::filesystem::path const& app_data,
    StartArgs const& args, EventSink const& sink, Options const& options = {});

// Sets the cancel flag of download `id`; the transfer stops before writing
// its next chunk, or within a fraction of a second while no data arrives, and
// keeps its ".part" file. An id that is not downloading is no error. Fails
// only with the poisoned-lock text. Does not block.
base::Result<void> cancel(DownloadState& state, std::string const& id);


// Checks that `url` may be fetched: https, or plain http to 127.0.0.1 when
// `loopback_http` allows it. Applied to the first address and every redirect.
base::Result<void> check_address(std::string const& url, LoopbackHttp loopback_http);

} // namespace download
