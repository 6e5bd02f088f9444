// The stand-in server: one loopback HTTP/1.1 server that speaks what the
// application expects of the outside services, for tests, benchmarks and the
// offline demo. It serves fixture files with and without Range, and a set of
// hostile answers (short bodies, trickles, stalls, endless bodies, redirects).
// Every answer carries CORS headers; OPTIONS preflights are answered 204.
//
// Used in-process (`Server::start` on port 0, an ephemeral port) and as the
// program `kelo-standin --port N --fixtures DIR [--runtime DIR] [--updates DIR]`.
//
// Each connection carries one request and is closed after its answer.
#pragma once

#include "shell/result.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace standin {

struct Request {
    std::string method;
    std::string target;                        // as sent: path and query
    std::string path;                          // decoded, without the query
    std::map<std::string, std::string> query;  // decoded
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;

    // The header's value, or "" when absent. `name` in lower case.
    std::string header(std::string const& name) const;
};

// Writes a streamed body to the client. Every call gives up when the client
// has gone or the server is stopping.
class Writer {
public:
    virtual ~Writer() = default;
    // Sends all of `bytes`; false when the client is gone or the server stops.
    virtual bool write(std::string_view bytes) = 0;
    // Waits `ms` milliseconds; false early when the client closed the
    // connection or the server stops.
    virtual bool wait(int ms) = 0;
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the body is streamed by this function instead of `body`, and
    // `content_length` is announced when known (none: the body ends when the
    // connection closes).
    std::function<void(Writer&)> stream;
    std::optional<uint64_t> content_length;

    Response& header(std::string name, std::string value)
    {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

// What the server remembers of each request, for tests to assert on.
struct Record {
    std::string method;
    std::string target;
    std::string range; // the Range header, "" when absent
    uint64_t bytes_sent = 0; // body bytes written to the socket
};

class Server;

struct Context {
    Server& server;
    std::filesystem::path const& fixtures;
    std::filesystem::path const& runtime;
    std::filesystem::path const& updates;
};

using Handler = std::function<Response(Request const&, Context&)>;

// One entry of the route table: `method` and a path `prefix`; the first entry
// whose method matches and whose prefix starts the path answers.
struct Route {
    std::string method;
    std::string prefix;
    Handler handler;
};

// The stand-in's routes; see routes.cpp for the list of endpoints.
std::vector<Route> default_routes();
// A JSON answer with its content type.
Response json_response(int status, nlohmann::json const& body);
// The sign-in endpoints (signin_routes.cpp), part of the default routes.
std::vector<Route> signin_routes();

struct Config {
    std::filesystem::path fixtures;
    // The folder holding the packed engine archive served at
    // /api/runtime/<archive>; empty: that endpoint answers 404.
    std::filesystem::path runtime {};
    // The folder of the application's releases: its "manifest.json" is served
    // at /api/updates ("{base}" replaced by the server's address) and its
    // files at /api/updates/<file>; empty or without a manifest: 204.
    std::filesystem::path updates {};
    uint16_t port = 0; // 0: an ephemeral port
    std::vector<Route> routes = default_routes();
};

class Server {
public:
    // Binds 127.0.0.1 and starts serving on a thread of its own.
    static base::Result<std::unique_ptr<Server>> start(Config config);
    ~Server(); // stops

    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;

    uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path) const;

    // Ends every open connection and waits for their threads.
    void stop();
    bool stopping() const { return m_stopping.load(); }

    std::vector<Record> requests() const;
    void clear_requests();
    // Requests whose target starts with `prefix`.
    size_t count(std::string_view prefix) const;

private:
    struct Connection;
    explicit Server(Config config);
    void accept_loop();
    void serve(int fd);
    void add_sent(size_t record_index, uint64_t n);
    friend class SocketWriter;

    Config m_config;
    int m_listen_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping { false };
    std::unique_ptr<std::thread> m_acceptor;

    mutable std::mutex m_mutex;
    // Guarded by m_mutex.
    std::vector<Record> m_records;
    std::vector<std::unique_ptr<Connection>> m_connections;
};

// The models on the stand-in's hub, as their catalogue ids (owner, repository
// and file name). The first is the fixture model; the second is a file of
// 65536 generated bytes that no engine can load, listed only by the
// catalogue variant "broken-model".
inline constexpr std::string_view fixture_model_id = "kelo-fixtures/stories260k-GGUF/stories260k.gguf";
// The fixture file the hub serves for it: the model with a 4096-token
// training context, so that the engine runs it at the window the catalogue
// lists and a conversation can go past 512 tokens.
inline constexpr std::string_view fixture_model_file = "stories260k-ctx4096.gguf";
inline constexpr std::string_view broken_model_id = "kelo-fixtures/broken-GGUF/broken.gguf";
inline constexpr uint64_t broken_model_size = 65536;

// A voice model file of the hub, by its id (owner, repository and file
// name): the page's built-in voice models, generated. None for another id.
struct VoiceModelFile {
    uint64_t size = 0;
    std::function<void(uint64_t offset, char* out, size_t n)> read;
};
std::optional<VoiceModelFile> voice_model_file(std::string_view id);

// The answers GET /api/catalog can give, by name (see routes.cpp).
inline constexpr std::string_view catalogue_variants[] = {
    "valid", "500", "html", "no-models", "models-array", "broken-model",
};

// The bytes of the generated file of any size served at /generated/<size>:
// a pseudo-random pattern that repeats every 65521 bytes (a prime, so that
// no power-of-two misplacement of a resumed range goes unnoticed).
inline constexpr uint64_t generated_period = 65521;
char generated_byte(uint64_t offset);
void generated_bytes(uint64_t offset, char* out, size_t n);

// Parses a "Range" header of the form "bytes=A-" or "bytes=A-B" against a
// resource of `size` bytes: {first, last} inclusive; none when absent or not
// of that form (the whole file is then served); {size, size} when A is past
// the end (416).
std::optional<std::pair<uint64_t, uint64_t>> parse_range(std::string_view header, uint64_t size);

} // namespace standin
