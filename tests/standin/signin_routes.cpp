// The stand-in's sign-in endpoints: the e-mail sign-in of the account
// service, with a mailbox that tests read the code from and a way to open
// the mailed link.
//
//   POST /api/auth/start {email}               {attemptId}; 400 {error} for a bad address
//   POST /api/auth/verify {attemptId, code}    {token, email}; 401 wrong code,
//                                              410 expired, 404 unknown attempt, each {error}
//   GET  /api/auth/poll?attemptId=A            204 while the link is not opened;
//                                              then {token, email} once; 404 unknown
//   GET  /control/signin/mail                  the last mail sent: {attemptId, email, code}
//   POST /control/signin/link?attemptId=A      opens the mailed link (the last one without A)
//   POST /control/signin?verifyMs=N&pollMs=N&expired=0|1
//                                              verify and poll answer N ms late; with
//                                              expired=1 every code is past its time
//
// An attempt ends when it signs in, by code or link.
#include "standin.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

namespace standin {

namespace {

Response error_answer(int status, std::string const& text) { return json_response(status, { { "error", text } }); }

Response no_content()
{
    Response res;
    res.status = 204;
    return res;
}

struct Attempt {
    std::string email;
    std::string code;
    bool linked = false;
};

struct SignIn {
    std::mutex mutex;
    // All guarded by mutex.
    std::map<std::string, Attempt> attempts;
    std::string last;
    int verify_ms = 0;
    int poll_ms = 0;
    bool expired = false;
    std::mt19937_64 random { std::random_device {}() };

    std::string hex(size_t n)
    {
        static char const digits[] = "0123456789abcdef";
        std::string out(n, '0');
        for (auto& c : out)
            c = digits[random() % 16];
        return out;
    }
};

// Waits like a slow service, giving up when the server stops.
void delay(int ms, Context& ctx)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until && !ctx.server.stopping())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::optional<nlohmann::json> body_of(Request const& req)
{
    auto doc = nlohmann::json::parse(req.body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return std::nullopt;
    return doc;
}

std::string text_field(nlohmann::json const& doc, char const* key)
{
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

int query_ms(Request const& req, char const* key, int current)
{
    auto it = req.query.find(key);
    if (it == req.query.end())
        return current;
    try {
        return std::clamp(std::stoi(it->second), 0, 60000);
    } catch (...) {
        return current;
    }
}

} // namespace

std::vector<Route> signin_routes()
{
    auto state = std::make_shared<SignIn>();
    std::vector<Route> routes;
    routes.push_back({ "POST", "/api/auth/start", [state](Request const& req, Context&) {
        auto doc = body_of(req);
        std::string email = doc ? text_field(*doc, "email") : "";
        auto at = email.find('@');
        if (at == std::string::npos || at == 0 || email.find('.', at) == std::string::npos || email.find(' ') != std::string::npos)
            return error_answer(400, "Enter a valid email address.");
        std::transform(email.begin(), email.end(), email.begin(), [](unsigned char c) { return std::tolower(c); });
        std::lock_guard lock(state->mutex);
        std::string id = state->hex(24);
        std::string code = std::to_string(100000 + state->random() % 900000);
        state->attempts[id] = { email, code, false };
        state->last = id;
        return json_response(200, { { "attemptId", id } });
    } });
    routes.push_back({ "POST", "/api/auth/verify", [state](Request const& req, Context& ctx) {
        int ms;
        {
            std::lock_guard lock(state->mutex);
            ms = state->verify_ms;
        }
        delay(ms, ctx);
        auto doc = body_of(req);
        if (!doc)
            return error_answer(400, "Send JSON.");
        std::lock_guard lock(state->mutex);
        auto it = state->attempts.find(text_field(*doc, "attemptId"));
        if (it == state->attempts.end())
            return error_answer(404, "This sign-in has ended. Ask for a new code.");
        if (state->expired)
            return error_answer(410, "That code has expired. Ask for a new one.");
        if (text_field(*doc, "code") != it->second.code)
            return error_answer(401, "That code is not right.");
        nlohmann::json answer = { { "token", "session-" + state->hex(32) }, { "email", it->second.email } };
        state->attempts.erase(it);
        return json_response(200, answer);
    } });
    routes.push_back({ "GET", "/api/auth/poll", [state](Request const& req, Context& ctx) {
        int ms;
        {
            std::lock_guard lock(state->mutex);
            ms = state->poll_ms;
        }
        delay(ms, ctx);
        auto q = req.query.find("attemptId");
        std::lock_guard lock(state->mutex);
        auto it = q == req.query.end() ? state->attempts.end() : state->attempts.find(q->second);
        if (it == state->attempts.end())
            return error_answer(404, "No such sign-in.");
        if (!it->second.linked)
            return no_content();
        nlohmann::json answer = { { "token", "session-" + state->hex(32) }, { "email", it->second.email } };
        state->attempts.erase(it);
        return json_response(200, answer);
    } });
    routes.push_back({ "GET", "/control/signin/mail", [state](Request const&, Context&) {
        std::lock_guard lock(state->mutex);
        auto it = state->attempts.find(state->last);
        if (it == state->attempts.end())
            return error_answer(404, "No mail waiting.");
        return json_response(200, { { "attemptId", it->first }, { "email", it->second.email }, { "code", it->second.code } });
    } });
    routes.push_back({ "POST", "/control/signin/link", [state](Request const& req, Context&) {
        auto q = req.query.find("attemptId");
        std::lock_guard lock(state->mutex);
        auto it = state->attempts.find(q == req.query.end() ? state->last : q->second);
        if (it == state->attempts.end())
            return error_answer(404, "No such sign-in.");
        it->second.linked = true;
        return no_content();
    } });
    routes.push_back({ "POST", "/control/signin", [state](Request const& req, Context&) {
        if (req.path != "/control/signin")
            return error_answer(404, "not found");
        std::lock_guard lock(state->mutex);
        state->verify_ms = query_ms(req, "verifyMs", state->verify_ms);
        state->poll_ms = query_ms(req, "pollMs", state->poll_ms);
        if (auto it = req.query.find("expired"); it != req.query.end())
            state->expired = it->second == "1";
        return no_content();
    } });
    return routes;
}

} // namespace standin
