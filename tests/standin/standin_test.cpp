// The stand-in's own answers, checked with a plain HTTP client, since every
// later test of the application relies on them.
#include "standin.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>

namespace {

std::filesystem::path const fixtures = KELO_FIXTURES_DIR;
// The tests expect this size of both the plain fixture file and the one the hub serves; the last
// byte is therefore at 1185343.
uint64_t const model_size = 1185344;

struct Answer {
    long status = 0;
    std::string headers;
    std::string body;
    CURLcode code = CURLE_OK;
};

// Sends one request on a handle of its own and collects the answer. Redirects are not followed and
// an error status is not a failure, both by libcurl's default, so tests see 302 or 404 as sent;
// `code` tells how the transfer itself ended.
Answer fetch(std::string const& url, std::vector<std::string> const& extra = {}, char const* method = nullptr)
{
    Answer a;
    CURL* h = curl_easy_init();
    curl_slist* list = nullptr;
    for (auto const& e : extra)
        list = curl_slist_append(list, e.c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    if (method)
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    // The unary plus turns the lambda into a plain function pointer, which a variadic call such as
    // curl_easy_setopt() needs. Returning fewer bytes than given would make libcurl abort the
    // transfer.
    auto append = +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
    };
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &a.headers);
    a.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    // libcurl does not copy the header list, so it may be freed only after the transfer.
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return a;
}

std::string model_bytes(std::string_view name = "stories260k.gguf")
{
    std::ifstream in(fixtures / name, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

// What the hub serves for the fixture model.
std::string hub_model_bytes() { return model_bytes(standin::fixture_model_file); }

// Gives each test a server of its own on an ephemeral port, so logs and control choices do not
// pass from one test to the next. Destroying the fixture stops the server.
class StandinTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() keeps the test body from running, so the tests may use
        // `server` without a null check.
        ASSERT_TRUE(std::filesystem::exists(fixtures / "stories260k.gguf")) << fixtures;
        auto s = standin::Server::start({ .fixtures = fixtures });
        ASSERT_TRUE(s.has_value()) << s.error().text();
        server = std::move(s.value());
    }
    std::unique_ptr<standin::Server> server;
};

TEST(StandinRange, ParsesTheFormsClientsSend)
{
    struct Case {
        std::string_view header;
        std::optional<std::pair<uint64_t, uint64_t>> want;
    };
    // The cases are taken against 100 bytes, where the last valid offset is 99. An end past it is
    // cut back, as in "bytes=10-500", while a start past it is kept apart from a malformed header.
    Case const cases[] = {
        { "", std::nullopt },
        { "bytes=0-", std::pair<uint64_t, uint64_t> { 0, 99 } },
        { "bytes=10-", std::pair<uint64_t, uint64_t> { 10, 99 } },
        { "bytes=10-19", std::pair<uint64_t, uint64_t> { 10, 19 } },
        { "bytes=10-500", std::pair<uint64_t, uint64_t> { 10, 99 } },
        { "bytes=100-", std::pair<uint64_t, uint64_t> { 100, 100 } }, // past the end: 416
        { "bytes=19-10", std::nullopt },
        { "bytes=-10", std::nullopt },
        { "bytes=1-2,5-6", std::nullopt },
        { "items=1-", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(standin::parse_range(c.header, 100), c.want) << c.header;
}

TEST_F(StandinTest, ServesTheModelWholeAndByRange)
{
    auto whole = fetch(server->url("/files/stories260k.gguf"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, model_bytes());

    auto tail = fetch(server->url("/files/stories260k.gguf"), { "Range: bytes=1000000-" });
    EXPECT_EQ(tail.status, 206);
    EXPECT_NE(tail.headers.find("Content-Range: bytes 1000000-1185343/1185344"), std::string::npos) << tail.headers;
    EXPECT_EQ(tail.body, model_bytes().substr(1000000));

    auto past = fetch(server->url("/files/stories260k.gguf"), { "Range: bytes=" + std::to_string(model_size) + "-" });
    EXPECT_EQ(past.status, 416);
    EXPECT_TRUE(past.body.empty());

    auto ignored = fetch(server->url("/norange/stories260k.gguf"), { "Range: bytes=1000-" });
    EXPECT_EQ(ignored.status, 200);
    EXPECT_EQ(ignored.body.size(), model_size);

    auto records = server->requests();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1].range, "bytes=1000000-");
    EXPECT_EQ(records[1].bytes_sent, model_size - 1000000);
}

TEST_F(StandinTest, HostileAnswers)
{
    auto missing = fetch(server->url("/files/nothing.gguf"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(fetch(server->url("/files/..")).status, 404);

    auto short_body = fetch(server->url("/short/stories260k.gguf"));
    EXPECT_EQ(short_body.status, 200);
    // The head announces more than is sent: libcurl reports a partial file when the connection
    // closes before Content-Length is reached, although the status is 200.
    EXPECT_EQ(short_body.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(short_body.body.size(), model_size / 2);

    auto redirect = fetch(server->url("/redirect/files/stories260k.gguf"));
    EXPECT_EQ(redirect.status, 302);
    EXPECT_NE(redirect.headers.find("Location: /files/stories260k.gguf"), std::string::npos);

    // The query value is decoded before it becomes the Location: %3A turns into ':' and %2F into
    // '/'.
    auto away = fetch(server->url("/redirect-to?url=http%3A%2F%2Fexample.invalid%2Fx"));
    EXPECT_EQ(away.status, 302);
    EXPECT_NE(away.headers.find("Location: http://example.invalid/x"), std::string::npos);

    // The offset lies beyond one period of 65521 bytes (70000 - 65521 = 4479), so the test also
    // covers the repeated part of the pattern. Both ends count, which gives 10 bytes.
    auto generated = fetch(server->url("/generated/200000"), { "Range: bytes=70000-70009" });
    EXPECT_EQ(generated.status, 206);
    ASSERT_EQ(generated.body.size(), 10u);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(generated.body[i], standin::generated_byte(70000 + i));
}

TEST_F(StandinTest, StallEndsWhenTheClientLeaves)
{
    // A client with a 1-second limit gives up; the server's thread must not
    // hold on for the stall's full 30 seconds, or stop() would wait for it.
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, server->url("/stall/stories260k.gguf?after=1000").c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    EXPECT_EQ(curl_easy_perform(h), CURLE_OPERATION_TIMEDOUT);
    curl_easy_cleanup(h);
    auto before = std::chrono::steady_clock::now();
    // stop() joins the connection threads, so the log entry read below is final. The log itself
    // outlives the stop.
    server->stop();
    // Far below the stall's 30 seconds, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    // Just the 1000 body bytes sent before the stall count; the head is sent outside the writer.
    EXPECT_EQ(server->requests().at(0).bytes_sent, 1000u);
}

TEST_F(StandinTest, EveryAnswerAllowsCrossOriginCalls)
{
    // The paths mix files that are found, files that are missing, error answers and an unknown
    // address, since a page of another origin could not read even an error without the header.
    for (auto path : { "/files/stories260k.gguf", "/files/absent", "/status/500", "/nowhere", "/api/catalog",
             "/api/catalog/500", "/hub/kelo-fixtures/stories260k-GGUF/resolve/main/stories260k.gguf",
             "/api/runtime/absent.tar.gz" }) {
        auto a = fetch(server->url(path), { "Origin: kelo://localhost" });
        EXPECT_NE(a.headers.find("Access-Control-Allow-Origin: *"), std::string::npos) << path;
    }
    // serve() answers OPTIONS before it looks at the routes, so the path plays no part. The
    // requested header names must come back unchanged.
    auto preflight = fetch(server->url("/catalog"),
        { "Origin: kelo://localhost", "Access-Control-Request-Method: POST",
            "Access-Control-Request-Headers: authorization, content-type" },
        "OPTIONS");
    EXPECT_EQ(preflight.status, 204);
    EXPECT_NE(preflight.headers.find("Access-Control-Allow-Headers: authorization, content-type"), std::string::npos)
        << preflight.headers;
    EXPECT_NE(preflight.headers.find("Access-Control-Allow-Methods:"), std::string::npos);
}

// A temporary folder that holds a fake engine archive.
struct RuntimeFolder {
    // The content need not be a real archive. Since 131 is odd, the pattern runs through all 256
    // byte values before it repeats: 0, 131, 6 (262 & 0xff) and so on.
    RuntimeFolder()
    {
        char tmpl[] = "/tmp/kelo-standin-runtime-XXXXXX";
        path = ::mkdtemp(tmpl);
        for (int i = 0; i < 5000; ++i)
            bytes += static_cast<char>((i * 131) & 0xff);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a server reads it.
        std::ofstream(path / archive, std::ios::binary) << bytes;
        std::filesystem::create_directory(path / "folder");
    }
    ~RuntimeFolder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
    std::string const archive = "llama-test-linux-x64.tar.gz";
    std::string bytes;
};

struct Program {
    pid_t pid = 0;
    FILE* out = nullptr;

    explicit Program(std::vector<std::string> args)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child the pipe's write end becomes standard output, and the read end, of use only
        // to the parent, is closed.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        args.insert(args.begin(), KELO_STANDIN_PROGRAM);
        std::vector<char*> argv;
        // The pointers refer to the strings in `args`, which must therefore not change until the
        // spawn is done. The list ends with a null pointer, as argv requires.
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid, KELO_STANDIN_PROGRAM, &actions, nullptr, argv.data(), environ) != 0)
            pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The parent's copy of the write end is closed by now; otherwise a child that left without
        // printing would keep fgets() in base() waiting for ever instead of meeting the end of the
        // pipe.
        out = ::fdopen(fds[0], "r");
    }
    ~Program()
    {
        // The test matters: kill() with pid 0 would signal the whole process group of the tests.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out)
            std::fclose(out);
    }

    // The base address from the first line, or "" when it is not there.
    std::string base()
    {
        char line[256] = {};
        if (!out || !std::fgets(line, sizeof line, out))
            return "";
        std::string text = line;
        if (!text.starts_with("listening on http://127.0.0.1:"))
            return "";
        text = text.substr(std::strlen("listening on "));
        text.erase(text.find_last_not_of("\r\n") + 1);
        return text;
    }

    // Sends `sig` (none: just waits) and returns the wait status.
    int end(int sig)
    {
        if (sig)
            ::kill(pid, sig);
        int status = -1;
        if (::waitpid(pid, &status, 0) != pid)
            status = -1;
        // The child has been collected and its pid may be reused, so the destructor must not
        // signal it.
        pid = 0;
        return status;
    }
};

TEST(StandinProgram, ServesOnThePortItPrintsAndLeavesOnSigterm)
{
    RuntimeFolder runtime;
    Program p({ "--port", "0", "--fixtures", fixtures.string(), "--runtime", runtime.path.string() });
    ASSERT_GT(p.pid, 0);
    std::string base = p.base();
    // A missing address is recorded as a failure without leaving the test, so that the SIGTERM
    // part below still runs.
    if (!base.empty()) {
        auto a = fetch(base + "/files/stories260k.gguf", { "Range: bytes=0-3" });
        EXPECT_EQ(a.status, 206);
        EXPECT_EQ(a.body, "GGUF");
        EXPECT_EQ(fetch(base + "/api/runtime/" + runtime.archive).body, runtime.bytes);
        EXPECT_EQ(fetch(base + "/api/catalog").status, 200);
    } else {
        ADD_FAILURE() << "no address on the first line";
    }
    int status = p.end(SIGTERM);
    // Exit code 0 through WIFEXITED means the program handled the signal and left by itself; a
    // death by SIGTERM would fail the check.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(StandinProgram, RefusesAFolderThatIsNotThere)
{
    // In turn: a fixtures folder that is missing, a runtime folder that is missing and an option
    // without its value. Each has to end in exit code 2.
    for (auto const& args : std::vector<std::vector<std::string>> {
             { "--port", "0", "--fixtures", "/nonexistent/fixtures" },
             { "--port", "0", "--fixtures", fixtures.string(), "--runtime", "/nonexistent/runtime" },
             { "--port", "0", "--fixtures", fixtures.string(), "--runtime" },
         }) {
        Program p(args);
        ASSERT_GT(p.pid, 0);
        int status = p.end(0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args.back() << ": " << status;
    }
}

// What the page's catalogue validation demands of an entry; "" when it
// would keep it.
std::string entry_problems(nlohmann::json const& e)
{
    std::string p;
    if (!e.is_object())
        return "not an object";
    auto text = [&](char const* key) {
        // contains() comes first because operator[] on a const object must not be given a missing
        // key.
        if (!e.contains(key) || !e[key].is_string() || e[key].get<std::string>().empty())
            p += std::string(key) + " is not a non-empty text; ";
    };
    for (auto key : { "id", "name", "publisher", "released", "params", "quant", "license", "blurb" })
        text(key);
    // The checks below read "id" and "released" as strings, and get() would throw on a mistyped
    // one.
    if (!p.empty())
        return p;
    // Exactly three parts, the last ending in .gguf; hub_file_url() counts on the two slashes
    // between them.
    static std::regex const id(R"(^[^/]+/[^/]+/[^/]+\.gguf$)");
    if (!std::regex_match(e["id"].get<std::string>(), id))
        p += "bad id; ";
    static std::regex const date(R"(^\d{4}-\d{2}-\d{2}(T.*)?$)");
    if (!std::regex_match(e["released"].get<std::string>(), date))
        p += "bad released; ";
    // value() yields null for an absent key and null is not a number, so get() runs only on a
    // value of the right kind.
    if (!e.value("sizeBytes", nlohmann::json()).is_number_unsigned() || e["sizeBytes"].get<uint64_t>() == 0)
        p += "bad sizeBytes; ";
    if (!e.value("maxContextTokens", nlohmann::json()).is_number_unsigned() || e["maxContextTokens"].get<uint64_t>() < 4096)
        p += "bad maxContextTokens; ";
    if (e.contains("projectorFile") || e.contains("projectorBytes"))
        p += "a projector the hub does not hold; ";
    auto cache = e.value("cache", nlohmann::json());
    // is_object() has to come first, since value() throws on anything else. Each bad key is
    // reported by name.
    for (auto key : { "globalLayers", "numKvHeads", "headDim" })
        if (!cache.is_object() || !cache.value(key, nlohmann::json()).is_number_unsigned() || cache[key].get<uint64_t>() == 0)
            p += std::string("bad cache.") + key + "; ";
    return p;
}

// The hub address of a catalogue id, as the page builds it.
std::string hub_file_url(standin::Server const& server, std::string_view id)
{
    std::string s(id);
    // The id is cut at its second slash: "owner/repo/file.gguf" becomes
    // "/hub/owner/repo/resolve/main/file.gguf?download=true".
    auto a = s.find('/');
    auto b = s.find('/', a + 1);
    return server.url("/hub/" + s.substr(0, b) + "/resolve/main/" + s.substr(b + 1) + "?download=true");
}

TEST_F(StandinTest, CatalogueListsTheFixtureModelAsAHubFile)
{
    auto a = fetch(server->url("/api/catalog"), { "Accept: application/json" });
    ASSERT_EQ(a.status, 200);
    EXPECT_NE(a.headers.find("Content-Type: application/json"), std::string::npos) << a.headers;
    auto doc = nlohmann::json::parse(a.body);
    EXPECT_TRUE(std::regex_match(doc.value("generatedAt", ""), std::regex(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$)")))
        << doc.value("generatedAt", "");
    ASSERT_TRUE(doc["models"].is_object());
    ASSERT_TRUE(doc["desktop"].is_array());
    ASSERT_EQ(doc["desktop"].size(), 1u);
    auto const& entry = doc["desktop"][0];
    EXPECT_EQ(entry_problems(entry), "");
    EXPECT_EQ(entry["id"], standin::fixture_model_id);
    EXPECT_EQ(entry["sizeBytes"], model_size);
    EXPECT_EQ(entry.value("recommended", false), true);
    // The size stands in two places, the entry and the statistics under the same id, and both must
    // agree with the file the hub really sends.
    auto const& stats = doc["models"][std::string(standin::fixture_model_id)];
    EXPECT_EQ(stats["sizeBytes"], model_size);
    EXPECT_EQ(stats["available"], true);

    auto file = fetch(hub_file_url(*server, standin::fixture_model_id));
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, hub_model_bytes());
    auto tail = fetch(hub_file_url(*server, standin::fixture_model_id), { "Range: bytes=1185000-" });
    EXPECT_EQ(tail.status, 206);
    EXPECT_NE(tail.headers.find("Content-Range: bytes 1185000-1185343/1185344"), std::string::npos) << tail.headers;
    EXPECT_EQ(tail.body, hub_model_bytes().substr(1185000));
}

TEST_F(StandinTest, CatalogueVariantsByPathAndByQuery)
{
    using nlohmann::json;
    struct Case {
        std::string variant;
        long status;
        std::string type;
        std::function<std::string(std::string const&)> check; // "" when the body is right
    };
    // With exceptions off, invalid JSON gives a discarded value, for which is_object() is false; a
    // wrong body is then reported by the check instead of thrown out of the test.
    auto document = [](std::string const& body) { return json::parse(body, nullptr, false); };
    Case const cases[] = {
        { "valid", 200, "application/json", [&](std::string const& b) {
             auto d = document(b);
             return d.is_object() && d["models"].is_object() && d["desktop"].size() == 1 ? "" : "not the valid document";
         } },
        { "500", 500, "text/plain", [](std::string const& b) { return b.empty() ? "no body" : ""; } },
        { "html", 200, "text/html", [&](std::string const& b) {
             return !document(b).is_discarded() ? "parses as JSON" : b.starts_with("<!doctype html>") ? "" : "not HTML";
         } },
        { "no-models", 200, "application/json", [&](std::string const& b) {
             auto d = document(b);
             return d.is_object() && !d.contains("models") && d["desktop"].size() == 1 ? "" : "has models or lost desktop";
         } },
        { "models-array", 200, "application/json", [&](std::string const& b) {
             auto d = document(b);
             return d.is_object() && d["models"].is_array() && d["desktop"].size() == 1 ? "" : "models is not a list";
         } },
        { "broken-model", 200, "application/json", [&](std::string const& b) {
             auto d = document(b);
             if (!d.is_object() || !d["models"].is_object() || d["desktop"].size() != 2)
                 return std::string("not two entries");
             auto const& e = d["desktop"][1];
             // The broken model must pass the same entry checks as a good one, so that only the
             // content of its file sets it apart.
             if (auto p = entry_problems(e); !p.empty())
                 return p;
             if (e["id"] != standin::broken_model_id || e["sizeBytes"] != standin::broken_model_size
                 || d["models"][std::string(standin::broken_model_id)]["sizeBytes"] != standin::broken_model_size)
                 return std::string("not the broken model second");
             return std::string();
         } },
    };
    // Makes a variant added to the list without a case here fail the test. Only the counts are
    // compared, not the names.
    ASSERT_EQ(std::size(cases), std::size(standin::catalogue_variants));
    for (auto const& c : cases) {
        for (auto const& path : { "/api/catalog/" + c.variant, "/api/catalog?variant=" + c.variant }) {
            auto a = fetch(server->url(path));
            EXPECT_EQ(a.status, c.status) << path;
            EXPECT_NE(a.headers.find("Content-Type: " + c.type), std::string::npos) << path << "\n" << a.headers;
            EXPECT_EQ(c.check(a.body), "") << path;
        }
    }
    // "/api/catalogue" begins with the real address and "/api/catalog/valid/x" with a real
    // variant, so matching the start alone must not be enough.
    for (auto path : { "/api/catalog/nope", "/api/catalog?variant=nope", "/api/catalogue", "/api/catalog/valid/x" })
        EXPECT_EQ(fetch(server->url(path)).status, 404) << path;
}

TEST_F(StandinTest, ControlChoosesWhatThePlainAddressAnswers)
{
    // CURLOPT_CUSTOMREQUEST changes only the method word, so these are POSTs without a body; the
    // choice travels in the query.
    auto post = [&](std::string const& path) { return fetch(server->url(path), {}, "POST").status; };
    EXPECT_EQ(post("/control/catalog?variant=500"), 204);
    EXPECT_EQ(fetch(server->url("/api/catalog")).status, 500);
    EXPECT_EQ(fetch(server->url("/api/catalog/valid")).status, 200) << "a named variant wins";

    EXPECT_EQ(post("/control/catalog?variant=bogus"), 400);
    EXPECT_EQ(post("/control/catalog"), 400);
    EXPECT_EQ(fetch(server->url("/api/catalog")).status, 500) << "a refused choice changes nothing";

    EXPECT_EQ(post("/control/catalog?variant=models-array"), 204);
    EXPECT_TRUE(nlohmann::json::parse(fetch(server->url("/api/catalog")).body)["models"].is_array());
    EXPECT_EQ(post("/control/catalog?variant=valid"), 204);
    EXPECT_TRUE(nlohmann::json::parse(fetch(server->url("/api/catalog")).body)["models"].is_object());

    // Each server keeps its own choice.
    EXPECT_EQ(post("/control/catalog?variant=html"), 204);
    // Started while the first server is set to "html", so a choice kept in shared state would show
    // up here.
    auto other = standin::Server::start({ .fixtures = fixtures });
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(fetch(other.value()->url("/api/catalog"), {}).headers.find("text/html"), std::string::npos);
}

TEST_F(StandinTest, HubServesOnlyItsModels)
{
    auto broken = fetch(hub_file_url(*server, standin::broken_model_id));
    EXPECT_EQ(broken.status, 200);
    // 65536 bytes are 15 more than the pattern's period of 65521, so the end of the file already
    // repeats its start.
    ASSERT_EQ(broken.body.size(), standin::broken_model_size);
    EXPECT_FALSE(broken.body.starts_with("GGUF"));
    std::string want(standin::broken_model_size, '\0');
    standin::generated_bytes(0, want.data(), want.size());
    EXPECT_EQ(broken.body, want);
    auto resumed = fetch(hub_file_url(*server, standin::broken_model_id), { "Range: bytes=60000-" });
    EXPECT_EQ(resumed.status, 206);
    EXPECT_EQ(resumed.body, want.substr(60000));

    // Near misses of the real address: another repository, file or branch, a part left out and a
    // part too many. The last name decodes to "../README.md".
    for (auto path : {
             "/hub/someone/else/resolve/main/stories260k.gguf",            // the file, another repository
             "/hub/kelo-fixtures/stories260k-GGUF/resolve/main/other.gguf", // another file
             "/hub/kelo-fixtures/stories260k-GGUF/resolve/dev/stories260k.gguf",
             "/hub/kelo-fixtures/stories260k-GGUF/stories260k.gguf",
             "/hub/kelo-fixtures/stories260k-GGUF/resolve/main/stories260k.gguf/x",
             "/hub/kelo-fixtures/stories260k-GGUF/resolve/main/%2E%2E%2FREADME.md",
         })
        EXPECT_EQ(fetch(server->url(path)).status, 404) << path;
}

TEST_F(StandinTest, RequestLogListsWhatArrivedUntilCleared)
{
    // The DELETE is logged before its handler clears the log, so it removes its own entry too and
    // the hub request comes first.
    EXPECT_EQ(fetch(server->url("/control/requests"), {}, "DELETE").status, 204);
    auto part = fetch(hub_file_url(*server, standin::fixture_model_id), { "Range: bytes=100-" });
    ASSERT_EQ(part.status, 206);
    EXPECT_EQ(fetch(server->url("/api/catalog/500")).status, 500);

    auto listed = fetch(server->url("/control/requests"));
    ASSERT_EQ(listed.status, 200);
    auto log = nlohmann::json::parse(listed.body);
    ASSERT_EQ(log.size(), 3u) << log.dump() << " (the hub file, the catalogue, this listing)";
    EXPECT_EQ(log[0]["method"], "GET");
    EXPECT_TRUE(log[0]["target"].get<std::string>().starts_with("/hub/kelo-fixtures/stories260k-GGUF/resolve/main/"));
    EXPECT_EQ(log[0]["range"], "bytes=100-");
    EXPECT_EQ(log[0]["bytesSent"], model_size - 100);
    EXPECT_EQ(log[1]["target"], "/api/catalog/500");
    EXPECT_EQ(log[1]["range"], "");
    EXPECT_EQ(log[2]["target"], "/control/requests");

    EXPECT_EQ(fetch(server->url("/control/requests"), {}, "DELETE").status, 204);
    auto after = nlohmann::json::parse(fetch(server->url("/control/requests")).body);
    ASSERT_EQ(after.size(), 1u) << after.dump();
    EXPECT_EQ(after[0]["target"], "/control/requests");
}

TEST_F(StandinTest, HubPaceIsAdjustableAndKeepsTheBytes)
{
    auto post = [&](std::string const& path) { return fetch(server->url(path), {}, "POST").status; };
    // Five chunks with a pause between each: at least four pauses long.
    ASSERT_EQ(post("/control/hub?chunk=262144&ms=200"), 204);
    auto start = std::chrono::steady_clock::now();
    auto slow = fetch(hub_file_url(*server, standin::fixture_model_id));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(slow.status, 200);
    EXPECT_EQ(slow.body, hub_model_bytes());
    EXPECT_GE(took, std::chrono::milliseconds(800));

    // A request may give `ms` alone; with no pause the range answer must still carry the right
    // bytes.
    ASSERT_EQ(post("/control/hub?ms=0"), 204);
    auto resumed = fetch(hub_file_url(*server, standin::fixture_model_id), { "Range: bytes=4096-" });
    EXPECT_EQ(resumed.status, 206);
    EXPECT_EQ(resumed.body, hub_model_bytes().substr(4096));
}

TEST(StandinRuntime, ServesTheArchiveFromTheRuntimeFolder)
{
    RuntimeFolder runtime;
    auto s = standin::Server::start({ .fixtures = fixtures, .runtime = runtime.path });
    ASSERT_TRUE(s.has_value()) << s.error().text();
    auto& server = *s.value();

    auto whole = fetch(server.url("/api/runtime/" + runtime.archive));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, runtime.bytes);
    EXPECT_NE(whole.headers.find("Content-Type: application/gzip"), std::string::npos) << whole.headers;
    auto tail = fetch(server.url("/api/runtime/" + runtime.archive), { "Range: bytes=4000-" });
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, runtime.bytes.substr(4000));

    // In turn a missing file, a folder, an empty name, the parent folder and a path that leads
    // back up through ".."; none may be served.
    for (auto path : { "/api/runtime/absent.tar.gz", "/api/runtime/folder", "/api/runtime/", "/api/runtime/%2E%2E",
             "/api/runtime/folder%2F..%2F" })
        EXPECT_EQ(fetch(server.url(path)).status, 404) << path;

    auto without = standin::Server::start({ .fixtures = fixtures });
    ASSERT_TRUE(without.has_value());
    EXPECT_EQ(fetch(without.value()->url("/api/runtime/" + runtime.archive)).status, 404);
}

TEST(StandinRuntime, CorruptVariantChangesOneByteAndKeepsTheSize)
{
    RuntimeFolder runtime;
    auto s = standin::Server::start({ .fixtures = fixtures, .runtime = runtime.path });
    ASSERT_TRUE(s.has_value()) << s.error().text();
    auto& server = *s.value();
    auto post = [&](std::string const& path) { return fetch(server.url(path), {}, "POST").status; };

    ASSERT_EQ(post("/control/runtime?variant=corrupt"), 204);
    auto bad = fetch(server.url("/api/runtime/" + runtime.archive));
    ASSERT_EQ(bad.body.size(), runtime.bytes.size());
    size_t differing = 0;
    for (size_t i = 0; i < bad.body.size(); ++i)
        differing += bad.body[i] != runtime.bytes[i] ? 1 : 0;
    EXPECT_EQ(differing, 1u);
    // A resumed range that covers the changed byte carries it too.
    auto tail = fetch(server.url("/api/runtime/" + runtime.archive), { "Range: bytes=2000-" });
    EXPECT_EQ(tail.body, bad.body.substr(2000));

    EXPECT_EQ(post("/control/runtime?variant=bogus"), 400);
    EXPECT_EQ(post("/control/runtime"), 400);
    ASSERT_EQ(post("/control/runtime?variant=valid"), 204);
    // The good bytes come back, so the variant alters the answer and not the file in the folder.
    EXPECT_EQ(fetch(server.url("/api/runtime/" + runtime.archive)).body, runtime.bytes);
}

} // namespace
