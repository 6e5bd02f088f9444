/*
 * Runs a small HTTP/1.1 server on loopback, with one accepting thread and a further thread for
 * each connection. start() binds the socket and launches accept_loop(), which hands each accepted
 * socket to serve(); that reads one request, logs it, picks the first matching route and sends the
 * answer. Streamed and plain bodies go out through SocketWriter, which adds the bytes sent to the
 * request's log entry. The log and the connection list are shared under m_mutex, while the atomic
 * m_stopping tells the polling loops to give up. stop() joins the acceptor before it touches the
 * connections, so none is added meanwhile.
 */
#include "standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

namespace standin {

using base::Error;

namespace {

constexpr size_t max_head_bytes = 64 * 1024;
constexpr size_t max_body_bytes = 16 * 1024 * 1024;
constexpr int slice_ms = 20;

char const* reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

std::string lower(std::string s)
{
    // tolower() is defined only for unsigned char values and EOF, so a char that may be negative
    // is converted first.
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return std::string(s);
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes %XX escapes in one pass, so "%3A" becomes ':' (3 * 16 + 10 = 58). An escape that is cut
// short or has a non-hex digit is copied as it stands instead of failing the request.
std::string percent_decode(std::string_view s, bool plus_is_space)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]);
            int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && s[i] == '+' ? ' ' : s[i]);
    }
    return out;
}

bool parse_u64(std::string_view s, uint64_t& out)
{
    if (s.empty())
        return false;
    // from_chars takes neither a sign nor leading spaces here and reports overflow through `ec`;
    // the check of `p` also refuses trailing text such as "10x".
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

} // namespace

std::string Request::header(std::string const& name) const
{
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

std::optional<std::pair<uint64_t, uint64_t>> parse_range(std::string_view header, uint64_t size)
{
    std::string h = trim(header);
    std::string_view v = h;
    if (!v.starts_with("bytes="))
        return std::nullopt;
    v.remove_prefix(6);
    auto dash = v.find('-');
    if (dash == std::string_view::npos || v.find(',') != std::string_view::npos)
        return std::nullopt;
    uint64_t first = 0;
    // An empty first part fails here, so the suffix form "bytes=-10" is treated as no range.
    if (!parse_u64(v.substr(0, dash), first))
        return std::nullopt;
    // Without the test for zero, size - 1 would wrap round to the largest uint64_t.
    uint64_t last = size == 0 ? 0 : size - 1;
    auto rest = v.substr(dash + 1);
    if (!rest.empty()) {
        uint64_t l = 0;
        if (!parse_u64(rest, l) || l < first)
            return std::nullopt;
        // An end past the resource is cut back: "bytes=10-500" on 100 bytes gives min(99, 500), so
        // {10, 99}.
        last = std::min(last, l);
    }
    // A range that can be met has first < size, so {size, size} cannot be mistaken for one. With
    // an empty resource a well-formed range ends up here and gives {0, 0}.
    if (first >= size)
        return std::pair { size, size };
    return std::pair { first, last };
}

// One open connection: its socket, so that stop() can end it, and its thread.
struct Server::Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done { false };
};

class SocketWriter final : public Writer {
public:
    SocketWriter(Server& server, int fd, size_t record) : m_server(server), m_fd(fd), m_record(record) {}

    bool write(std::string_view bytes) override
    {
        while (!bytes.empty()) {
            if (m_server.stopping())
                return false;
            // The 100 ms limit brings the loop back to the stop check even when the client reads
            // nothing.
            pollfd p { m_fd, POLLOUT, 0 };
            int r = ::poll(&p, 1, 100);
            if (r < 0 && errno != EINTR)
                return false;
            if (r <= 0)
                continue;
            if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
                return false;
            // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by
            // default end the whole process.
            ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return false;
            }
            bytes.remove_prefix(static_cast<size_t>(n));
            m_server.add_sent(m_record, static_cast<uint64_t>(n));
        }
        return true;
    }

    bool wait(int ms) override
    {
        // The deadline is fixed once, so delays in the naps do not add up. For ms = 50 the naps
        // are about 20 ms each.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            if (m_server.stopping() || client_gone())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, slice_ms)));
        }
        return !m_server.stopping();
    }

private:
    // The client has closed its side: a read would see the end of the stream.
    bool client_gone() const
    {
        pollfd p { m_fd, POLLIN | POLLRDHUP, 0 };
        if (::poll(&p, 1, 0) <= 0)
            return false;
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR))
            return true;
        char c;
        // MSG_PEEK leaves any byte in the socket, and only a result of 0 means the end of the
        // stream; waiting data or an error such as EAGAIN does not count as gone.
        ssize_t n = ::recv(m_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0;
    }

    Server& m_server;
    int m_fd;
    size_t m_record;
};

Server::Server(Config config) : m_config(std::move(config)) {}

Server::~Server() { stop(); }

base::Result<std::unique_ptr<Server>> Server::start(Config config)
{
    // The constructor is private, which std::make_unique could not reach. Until m_listen_fd is set
    // below, the destructor closes no socket, so the failing paths close `fd` themselves.
    std::unique_ptr<Server> server(new Server(std::move(config)));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Error::from_errno("socket", errno);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server->m_config.port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Kept before close(), which may overwrite errno.
        int e = errno;
        ::close(fd);
        return Error::from_errno("bind 127.0.0.1:" + std::to_string(server->m_config.port), e);
    }
    if (::listen(fd, 64) != 0) {
        int e = errno;
        ::close(fd);
        return Error::from_errno("listen", e);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    server->m_listen_fd = fd;
    server->m_port = ntohs(addr.sin_port);
    // The raw pointer stays valid when the unique_ptr is moved to the caller, since the Server
    // itself does not move. The thread starts last because accept_loop() reads m_listen_fd.
    Server* raw = server.get();
    server->m_acceptor = std::make_unique<std::thread>([raw] { raw->accept_loop(); });
    return server;
}

std::string Server::url(std::string_view path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

void Server::stop()
{
    // Only the first call does the work, so the destructor may follow an explicit stop().
    if (m_stopping.exchange(true))
        return;
    if (m_acceptor && m_acceptor->joinable())
        m_acceptor->join();
    if (m_listen_fd >= 0)
        ::close(m_listen_fd);
    std::vector<std::unique_ptr<Connection>> connections;
    {
        // The sockets are shut down so that threads blocked on them wake. The joins come after the
        // lock is released, because those threads take m_mutex in add_sent() and would otherwise
        // never finish.
        std::lock_guard lock(m_mutex);
        connections.swap(m_connections);
        for (auto& c : connections)
            ::shutdown(c->fd, SHUT_RDWR);
    }
    for (auto& c : connections) {
        if (c->thread.joinable())
            c->thread.join();
    }
}

std::vector<Record> Server::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_records;
}

void Server::clear_requests()
{
    std::lock_guard lock(m_mutex);
    m_records.clear();
}

size_t Server::count(std::string_view prefix) const
{
    std::lock_guard lock(m_mutex);
    size_t n = 0;
    for (auto const& r : m_records)
        n += r.target.starts_with(prefix) ? 1 : 0;
    return n;
}

void Server::add_sent(size_t record_index, uint64_t n)
{
    std::lock_guard lock(m_mutex);
    if (record_index < m_records.size())
        m_records[record_index].bytes_sent += n;
}

void Server::accept_loop()
{
    while (!m_stopping.load()) {
        pollfd p { m_listen_fd, POLLIN, 0 };
        // The 50 ms limit bounds how long a stop goes unseen and how long ended threads wait to be
        // joined.
        int r = ::poll(&p, 1, 50);
        {
            // Reap the threads of connections that have ended.
            std::lock_guard lock(m_mutex);
            for (auto it = m_connections.begin(); it != m_connections.end();) {
                // Joining under the lock cannot deadlock: once `done` is true the thread has left
                // serve() and takes m_mutex no more.
                if ((*it)->done.load()) {
                    (*it)->thread.join();
                    it = m_connections.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (r <= 0)
            continue;
        int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        auto conn = std::make_unique<Connection>();
        conn->fd = fd;
        Connection* c = conn.get();
        // The lock is held until the thread is stored, so nobody sees an entry whose thread member
        // is still being assigned. Growth of the vector moves only the pointers, so `c` stays
        // valid.
        std::lock_guard lock(m_mutex);
        m_connections.push_back(std::move(conn));
        c->thread = std::thread([this, c] {
            serve(c->fd);
            ::close(c->fd);
            c->done.store(true);
        });
    }
}

namespace {

// Reads one request head and body; none when the client sent no valid request.
std::optional<Request> read_request(int fd, Server const& server)
{
    std::string data;
    size_t head_end = std::string::npos;
    char buf[8192];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Appends what arrives within 50 ms; false once the client is gone,
    // the server stops or the request's time is up.
    auto receive = [&](std::string& into) {
        if (server.stopping() || std::chrono::steady_clock::now() > deadline)
            return false;
        pollfd p { fd, POLLIN, 0 };
        // A quiet 50 ms is not a failure: the caller's loop calls again and the stop and deadline
        // checks run anew.
        if (::poll(&p, 1, 50) <= 0)
            return true;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        into.append(buf, static_cast<size_t>(n));
        return true;
    };
    while (head_end == std::string::npos) {
        if (data.size() > max_head_bytes || !receive(data))
            return std::nullopt;
        head_end = data.find("\r\n\r\n");
    }
    Request req;
    std::string_view head(data.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos)
        return std::nullopt;
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        // Keys are stored in lower case, as Request::header() expects; when a name repeats, the
        // last value stays.
        req.headers[lower(std::string(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    auto q = req.target.find('?');
    req.path = percent_decode(std::string_view(req.target).substr(0, q), false);
    if (q != std::string::npos) {
        std::string_view query = std::string_view(req.target).substr(q + 1);
        // Pairs are split before they are decoded, so an escaped '&' or '=' stays inside its name
        // or value. A pair without '=' gets an empty value.
        while (!query.empty()) {
            auto amp = query.find('&');
            std::string_view pair = query.substr(0, amp);
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
            auto eq = pair.find('=');
            req.query[percent_decode(pair.substr(0, eq), true)]
                = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
        }
    }
    uint64_t length = 0;
    if (auto cl = req.header("content-length"); !cl.empty() && !parse_u64(cl, length))
        return std::nullopt;
    if (length > max_body_bytes)
        return std::nullopt;
    // The reads for the head may already have taken part of the body, which starts after the 4
    // bytes of the blank line.
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length)
        if (!receive(req.body))
            return std::nullopt;
    req.body.resize(length);
    return req;
}

void add_cors(Response& res, Request const& req)
{
    res.header("Access-Control-Allow-Origin", "*");
    // Scripts of another origin can read only a few headers unless the rest are named here.
    res.header("Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges");
    if (req.method == "OPTIONS") {
        res.header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
        auto asked = req.header("access-control-request-headers");
        res.header("Access-Control-Allow-Headers", asked.empty() ? "Content-Type, Authorization, Range" : asked);
        res.header("Access-Control-Max-Age", "600");
    }
}

} // namespace

void Server::serve(int fd)
{
    auto req = read_request(fd, *this);
    if (!req)
        return;
    size_t record;
    {
        // Logged before the handler runs, so a handler that reads the log finds its own request in
        // it.
        std::lock_guard lock(m_mutex);
        record = m_records.size();
        m_records.push_back({ req->method, req->target, req->header("range"), 0 });
    }

    Response res;
    if (req->method == "OPTIONS") {
        res.status = 204;
    } else {
        bool answered = false;
        Context ctx { *this, m_config.fixtures, m_config.runtime, m_config.updates };
        for (auto const& route : m_config.routes) {
            // The first match ends the search, so an entry with a longer prefix must come before a
            // shorter one that also fits.
            if (route.method == req->method && req->path.starts_with(route.prefix)) {
                try {
                    res = route.handler(*req, ctx);
                } catch (std::exception const& e) {
                    // An exception that left the thread function would end the process, so it
                    // becomes a 500 that carries its message.
                    res = Response {};
                    res.status = 500;
                    res.body = e.what();
                }
                answered = true;
                break;
            }
        }
        if (!answered) {
            res.status = 404;
            res.body = "not found\n";
        }
    }
    add_cors(res, *req);

    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
    bool has_type = false;
    for (auto const& [name, value] : res.headers) {
        head += name + ": " + value + "\r\n";
        has_type = has_type || lower(name) == "content-type";
    }
    if (!has_type && res.status != 204)
        head += "Content-Type: application/octet-stream\r\n";
    if (res.stream) {
        if (res.content_length)
            head += "Content-Length: " + std::to_string(*res.content_length) + "\r\n";
    } else if (res.status != 204) {
        head += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";

    SocketWriter writer(*this, fd, record);
    // The head is not counted as body bytes.
    std::string_view h = head;
    while (!h.empty()) {
        ssize_t n = ::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return;
        }
        h.remove_prefix(static_cast<size_t>(n));
    }
    if (req->method == "HEAD")
        return;
    if (res.stream)
        res.stream(writer);
    else if (!res.body.empty())
        writer.write(res.body);
    ::shutdown(fd, SHUT_WR);
}

} // namespace standin
