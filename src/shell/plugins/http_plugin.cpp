/*
 * Runs one HTTP request for the page with libcurl and answers with its status and body. The
 * argument and permission checks happen in the command itself, so a refused address never reaches
 * the pool. The transfer then moves to the blocking pool, because `curl_easy_perform` holds its
 * thread until the request ends. The task captures the responder and its own copies of the
 * strings, since the command has returned by the time it answers.
 */
#include "shell/plugins.h"
#include "shell/plugins/arguments.h"

#include <curl/curl.h>

namespace shell {

Plugin http_plugin()
{
    Plugin p;
    p.name = "http";
    p.commands["fetch"] = [](App& app, Json const& args, std::shared_ptr<Responder> reply, Bytes const*) {
        auto url = string_arg(args, "url");
        if (!url)
            return reply->error(url.error().text());
        if (!app.context().permissions.http_allowed(url.value()))
            return reply->error("http fetch refused: " + url.value() + " is outside the allowed addresses");
        std::string method = args.value("method", "GET");
        std::string body = args.value("body", "");
        app.blocking().spawn([url = url.value(), method, body, reply] {
            CURL* curl = curl_easy_init();
            if (!curl)
                return reply->error("could not start a request");
            std::string out;
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
            // curl keeps only the pointer to this data, so `body` must live until the transfer
            // ends; the closure owns it. The custom method still wins, so "PUT" with a body goes
            // out as PUT.
            if (!body.empty())
                curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
            // The permission check saw only the first address, so redirects are not followed: a
            // 302 comes back to the page as status 302.
            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
            curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
            // The unary plus turns the lambda into a plain function pointer, which the variadic
            // `curl_easy_setopt` needs. Returning anything other than `s * n` would make curl
            // abort the transfer.
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
                static_cast<std::string*>(u)->append(d, s * n);
                return s * n;
            });
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
            CURLcode rc = curl_easy_perform(curl);
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_cleanup(curl);
            // Only transport failures count as errors; a 404 is still `CURLE_OK` and reaches the
            // page as a normal answer with status 404.
            if (rc != CURLE_OK)
                return reply->error(std::string("request failed: ") + curl_easy_strerror(rc));
            reply->json({ { "status", status }, { "body", out } });
        });
    };
    return p;
}

} // namespace shell
