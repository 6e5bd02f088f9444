// The stand-in's own answers, checked with a plain HTTP client, since every
// later test of the application relies on them.
#include "standin.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

std::filesystem::path const fixtures = KELO_FIXTURES_DIR;
uint64_t const model_size = 1185344;

struct Answer {
    long status = 0;
    std::string headers;
    std::string body;
    CURLcode code = CURLE_OK;
};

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
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return a;
}

std::string model_bytes()
{
    std::ifstream in(fixtures / "stories260k.gguf", std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

class StandinTest : public ::testing::Test {
protected:
    void SetUp() override
    {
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
    EXPECT_EQ(short_body.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(short_body.body.size(), model_size / 2);

    auto redirect = fetch(server->url("/redirect/files/stories260k.gguf"));
    EXPECT_EQ(redirect.status, 302);
    EXPECT_NE(redirect.headers.find("Location: /files/stories260k.gguf"), std::string::npos);

    auto away = fetch(server->url("/redirect-to?url=http%3A%2F%2Fexample.invalid%2Fx"));
    EXPECT_EQ(away.status, 302);
    EXPECT_NE(away.headers.find("Location: http://example.invalid/x"), std::string::npos);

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
    server->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_EQ(server->requests().at(0).bytes_sent, 1000u);
}

TEST_F(StandinTest, EveryAnswerAllowsCrossOriginCalls)
{
    for (auto path : { "/files/stories260k.gguf", "/files/absent", "/status/500", "/nowhere" }) {
        auto a = fetch(server->url(path), { "Origin: kelo://localhost" });
        EXPECT_NE(a.headers.find("Access-Control-Allow-Origin: *"), std::string::npos) << path;
    }
    auto preflight = fetch(server->url("/catalog"),
        { "Origin: kelo://localhost", "Access-Control-Request-Method: POST",
            "Access-Control-Request-Headers: authorization, content-type" },
        "OPTIONS");
    EXPECT_EQ(preflight.status, 204);
    EXPECT_NE(preflight.headers.find("Access-Control-Allow-Headers: authorization, content-type"), std::string::npos)
        << preflight.headers;
    EXPECT_NE(preflight.headers.find("Access-Control-Allow-Methods:"), std::string::npos);
}

TEST(StandinProgram, ServesOnThePortItPrintsAndLeavesOnSigterm)
{
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string dir = fixtures.string();
    char const* argv[] = { KELO_STANDIN_PROGRAM, "--port", "0", "--fixtures", dir.c_str(), nullptr };
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, KELO_STANDIN_PROGRAM, &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    FILE* p = ::fdopen(out[0], "r");
    char line[256] = {};
    bool got = std::fgets(line, sizeof line, p) != nullptr;
    std::string text = line;
    if (got && text.starts_with("listening on http://127.0.0.1:")) {
        std::string base = text.substr(std::strlen("listening on "));
        base.erase(base.find_last_not_of("\r\n") + 1);
        auto a = fetch(base + "/files/stories260k.gguf", { "Range: bytes=0-3" });
        EXPECT_EQ(a.status, 206);
        EXPECT_EQ(a.body, "GGUF");
    } else {
        ADD_FAILURE() << "first line: " << text;
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::fclose(p);
}

} // namespace
