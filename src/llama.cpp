#include "llama.h"

#include "runtime.h"

#include "base/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <sstream>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;
// Replies keep their keys in the order the page's types list them.

#ifndef KELO_SOURCE_DIR
#define KELO_SOURCE_DIR ""
#endif

namespace llama {

namespace {

std::string const not_installed = "The inference engine is not installed yet. Kelo downloads it once, about 10 MB, "
                                  "the first time you use a model.";

// Standard error is read in pieces of this size; a "line" longer than
// max_line without a line end is cut there, so one runaway line cannot grow
// the reader without bound.
constexpr std::size_t read_buffer = 8192;
constexpr std::size_t max_line = 64 * 1024;

OrderedJson status_reply(bool running, std::uint16_t port, std::optional<std::string> const& model,
    std::optional<std::string> const& projector, std::uint32_t context, std::optional<std::string> const& api_key)
{
    return OrderedJson {
        { "running", running },
        { "port", port },
        { "model", model ? OrderedJson(*model) : OrderedJson(nullptr) },
        { "projector", projector ? OrderedJson(*projector) : OrderedJson(nullptr) },
        { "context", context },
        { "apiKey", api_key ? OrderedJson(*api_key) : OrderedJson(nullptr) },
    };
}

OrderedJson not_running_reply()
{
    return status_reply(false, 0, std::nullopt, std::nullopt, 0, std::nullopt);
}

template<typename T>
T read_locked(std::mutex& lock, T const& field)
{
    std::lock_guard guard(lock);
    return field;
}

template<typename T, typename U>
void write_locked(std::mutex& lock, T& field, U&& value)
{
    std::lock_guard guard(lock);
    field = std::forward<U>(value);
}

pid_t wait_for(pid_t pid, int* status, int options)
{
    for (;;) {
        pid_t r = ::waitpid(pid, status, options);
        if (r == -1 && errno == EINTR)
            continue;
        return r;
    }
}

// Kills and reaps the engine and clears the settings. The caller holds
// start_lock.
void stop_locked(ServerState& state)
{
    {
        std::lock_guard guard(state.child_lock);
        if (auto child = std::exchange(state.child, std::nullopt)) {
            ::kill(child->pid, SIGKILL);
            int status = 0;
            wait_for(child->pid, &status, 0);
            // The read end of its standard error belongs to the reader
            // thread, which closes it at the end of the stream that this
            // kill brings.
        }
    }
    {
        std::lock_guard guard(state.pid_file_lock);
        if (auto path = std::exchange(state.pid_file, std::nullopt)) {
            std::error_code ec;
            fs::remove(*path, ec);
        }
    }
    write_locked(state.port_lock, state.port, 0);
    write_locked(state.model_lock, state.model, std::nullopt);
    write_locked(state.projector_lock, state.projector, std::nullopt);
    write_locked(state.context_lock, state.context, 0u);
    write_locked(state.api_key_lock, state.api_key, std::nullopt);
}

bool is_within(fs::path const& path, fs::path const& folder)
{
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty() && std::next(f) == folder.end())
            break; // a trailing separator
        if (p == path.end() || *p != *f)
            return false;
    }
    return p != path.end();
}

// Whether the file, followed through any links, lies beneath the app-data
// models folder (itself followed through links).
bool in_models_folder(fs::path const& app_data, std::string const& file)
{
    std::error_code ec;
    auto const models = fs::canonical(app_data / "models", ec);
    if (ec)
        return false;
    auto const real = fs::canonical(file, ec);
    if (ec)
        return false;
    return is_within(real, models);
}

bool metadata_readable(fs::path const& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// ---- spawning ---------------------------------------------------------------
//
// The engine is started with PR_SET_PDEATHSIG so that it dies with the
// application. That signal fires when the *thread* that forked ends, not the
// process, and the task pool may retire its threads; so every fork happens on
// one thread of this module that lives as long as the process.

class Spawner {
public:
    static Spawner& instance()
    {
        static Spawner* spawner = new Spawner(); // never destroyed: its thread outlives main
        return *spawner;
    }

    template<typename F>
    auto run(F job) -> decltype(job())
    {
        using R = decltype(job());
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
        auto result = task->get_future();
        {
            std::lock_guard guard(m_lock);
            m_jobs.emplace_back([task] { (*task)(); });
        }
        m_wake.notify_one();
        return result.get();
    }

private:
    Spawner()
    {
        std::thread([this] { loop(); }).detach();
    }

    void loop()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock guard(m_lock);
                m_wake.wait(guard, [this] { return !m_jobs.empty(); });
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs; // guarded by m_lock
};

struct Spawned {
    pid_t pid = -1;
    int stderr_fd = -1;
};

void close_fd(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

// Forks and execs `exe` with `args`; standard output to /dev/null, standard
// error to a pipe whose read end is answered, every other descriptor of the
// application closed in the engine. A failed exec is reported through a
// close-on-exec pipe, so "no such program" is an error here, not an exit.
base::Result<Spawned> spawn_now(fs::path const& exe, std::vector<std::string> const& args, std::string const& api_key)
{
    // Everything the child needs is prepared before the fork: between fork
    // and exec only async-signal-safe calls are allowed.
    std::vector<std::string> owned_env;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "LLAMA_API_KEY=", 14) != 0)
            owned_env.emplace_back(*e);
    }
    owned_env.push_back("LLAMA_API_KEY=" + api_key);
    std::vector<char*> envp;
    for (auto& e : owned_env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string exe_text = exe.string();
    std::vector<std::string> owned_args = args;
    std::vector<char*> argv;
    argv.push_back(exe_text.data());
    for (auto& a : owned_args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) == -1)
        return base::Error(std::strerror(errno));
    int exec_pipe[2];
    if (::pipe2(exec_pipe, O_CLOEXEC) == -1) {
        int e = errno;
        close_fd(err_pipe[0]);
        close_fd(err_pipe[1]);
        return base::Error(std::strerror(e));
    }
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    long open_max = ::sysconf(_SC_OPEN_MAX);
    int const fd_limit = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
    pid_t const parent = ::getpid();

    pid_t pid = ::fork();
    if (pid == -1) {
        int e = errno;
        for (int fd : { err_pipe[0], err_pipe[1], exec_pipe[0], exec_pipe[1], devnull })
            close_fd(fd);
        return base::Error(std::strerror(e));
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127); // the application died before the line above
        // Signal dispositions and masks survive exec; give the engine the
        // defaults rather than whatever the application's threads had.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            ::sigaction(sig, &dfl, nullptr);
        if (devnull >= 0)
            ::dup2(devnull, STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        // Mark every other descriptor close-on-exec (the exec pipe must stay
        // open until the exec itself).
        if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == -1) {
            for (int fd = 3; fd < fd_limit; ++fd)
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        ::execve(argv[0], argv.data(), envp.data());
        int e = errno;
        ssize_t ignored = ::write(exec_pipe[1], &e, sizeof e);
        (void)ignored;
        ::_exit(127);
    }

    close_fd(err_pipe[1]);
    close_fd(exec_pipe[1]);
    close_fd(devnull);
    int child_errno = 0;
    ssize_t n;
    do
        n = ::read(exec_pipe[0], &child_errno, sizeof child_errno);
    while (n == -1 && errno == EINTR);
    close_fd(exec_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int status = 0;
        wait_for(pid, &status, 0);
        close_fd(err_pipe[0]);
        return base::Error(std::strerror(child_errno));
    }
    return Spawned { pid, err_pipe[0] };
}

// The reader thread of one start. Never stops before the end of the stream,
// whatever the bytes: an engine whose pipe is no longer drained blocks.
void server_log_reader(std::shared_ptr<LogWindow> log, std::uint64_t generation, int fd)
{
    std::string pending;
    char buffer[read_buffer];
    auto emit = [&](std::string line) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        append_log_line(*log, generation, base::to_valid_utf8(line));
    };
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (;;) {
            auto nl = pending.find('\n', start);
            if (nl == std::string::npos)
                break;
            emit(pending.substr(start, nl - start));
            start = nl + 1;
        }
        pending.erase(0, start);
        while (pending.size() >= max_line) {
            emit(pending.substr(0, max_line));
            pending.erase(0, max_line);
        }
    }
    if (!pending.empty())
        emit(std::move(pending));
    ::close(fd);
}

std::optional<fs::path> record_pid(fs::path const& app_data, pid_t pid)
{
    auto path = pid_file(app_data);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return std::nullopt;
    out << static_cast<std::uint32_t>(pid);
    out.close();
    if (!out)
        return std::nullopt;
    return path;
}

} // namespace

// ---- pure helpers --------------------------------------------------------------

std::vector<std::string> engine_arguments(std::string const& model_path, std::uint16_t port,
    std::uint32_t context_size, std::int32_t gpu_layers, std::int32_t reasoning_budget,
    engine_threads::Threads threads, std::optional<std::string> const& projector_path)
{
    std::vector<std::string> args {
        "--model", model_path,
        "--port", std::to_string(port),
        "--host", "127.0.0.1",
        "--ctx-size", std::to_string(context_size),
        "--n-gpu-layers", std::to_string(gpu_layers),
        "--load-mode", "mmap",
        "--jinja",
        "--reasoning-format", "none",
        "--parallel", "1",
        "--cache-reuse", "256",
        "--reasoning-budget", std::to_string(reasoning_budget),
        "--threads", std::to_string(threads.generation),
        "--threads-batch", std::to_string(threads.batch),
        // Between steps the threads sleep instead of spinning: the core
        // goes back to the interface while a reply streams, and a thread
        // preempted by another program no longer leaves the others
        // spinning on a core it needs. No cost measured when quiet.
        "--poll", "0",
    };
    if (projector_path) {
        args.push_back("--mmproj");
        args.push_back(*projector_path);
    }
    return args;
}

engine_threads::Threads engine_threads_now()
{
    return engine_threads::for_engine_start();
}

engine_threads::Threads engine_threads_of(ServerState& state)
{
    std::lock_guard guard(state.threads_lock);
    return state.threads;
}

std::string describe_exit(int status)
{
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        if (code == 0)
            return "the engine exited normally";
        return "the engine exited with status " + std::to_string(code);
    }
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        if (sig == SIGABRT)
            return "the engine aborted";
        if (sig == SIGKILL)
            return "the system stopped the engine, which almost always means it ran out of memory";
        return "the engine was stopped by signal " + std::to_string(sig);
    }
    return "the engine stopped unexpectedly";
}

fs::path pid_file(fs::path const& app_data)
{
    return app_data / "llama.pid";
}

std::optional<std::uint32_t> parse_pid(std::string_view text)
{
    auto const space = " \t\n\r\f\v";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return std::nullopt;
    text = text.substr(first, text.find_last_not_of(space) - first + 1);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

void append_log_line(LogWindow& log, std::uint64_t generation, std::string line)
{
    std::lock_guard guard(log.lock);
    if (log.generation != generation)
        return;
    if (log.lines.size() >= LogWindow::capacity)
        log.lines.pop_front();
    log.lines.push_back(std::move(line));
}

std::vector<fs::path> engine_candidates(fs::path const& app_data, fs::path const& resources)
{
    std::vector<fs::path> candidates;
    candidates.push_back(runtime::runtime_dir(app_data, runtime::manifest()) / "llama-server");
    if (!resources.empty())
        candidates.push_back(resources / "llama" / "llama-server");
    if (std::string_view(KELO_SOURCE_DIR).size() > 0)
        candidates.push_back(fs::path(KELO_SOURCE_DIR) / "resources" / "llama" / "llama-server");
    return candidates;
}

base::Result<fs::path> binary_path(std::vector<fs::path> const& candidates)
{
    for (auto const& c : candidates) {
        if (metadata_readable(c))
            return c;
    }
    return base::Error(not_installed);
}

base::Result<std::uint16_t> free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return base::Error::from_errno("could not find a free port", errno);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) {
        int e = errno;
        ::close(fd);
        return base::Error::from_errno("could not find a free port", e);
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == -1) {
        int e = errno;
        ::close(fd);
        return base::Error::from_errno("could not read port", e);
    }
    ::close(fd);
    return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

// ---- commands ------------------------------------------------------------------

base::Result<OrderedJson> start_server(ServerState& state, fs::path const& app_data, fs::path const& resources,
    StartArgs const& args)
{
    return start_server_from(state, app_data, engine_candidates(app_data, resources), args);
}

base::Result<OrderedJson> start_server_from(ServerState& state, fs::path const& app_data,
    std::vector<fs::path> const& candidates, StartArgs const& args)
{
    std::lock_guard start_guard(state.start_lock);
    stop_locked(state);

    if (!metadata_readable(args.model_path))
        return base::Error("model file not found: " + args.model_path);
    if (args.projector_path && !metadata_readable(*args.projector_path))
        return base::Error("projector file not found: " + *args.projector_path);
    // The paths come from the page; the engine reads only what the user
    // downloaded into the models folder.
    if (!in_models_folder(app_data, args.model_path))
        return base::Error("model file is not in the models folder: " + args.model_path);
    if (args.projector_path && !in_models_folder(app_data, *args.projector_path))
        return base::Error("projector file is not in the models folder: " + *args.projector_path);

    auto exe = binary_path(candidates);
    if (!exe)
        return exe.error();
    auto port = free_port();
    if (!port)
        return port.error();
    auto key = base::random_hex(32);
    if (!key)
        return base::Error("failed to start llama-server: " + key.error().text());

    // The thread settings are read on the thread that forks, whose CPUs the
    // engine inherits.
    engine_threads::Threads threads;
    auto spawned = Spawner::instance().run([&] {
        threads = engine_threads_now();
        auto const argv = engine_arguments(args.model_path, *port, args.context_size, args.gpu_layers,
            args.reasoning_budget, threads, args.projector_path);
        return spawn_now(*exe, argv, *key);
    });
    write_locked(state.threads_lock, state.threads, threads);
    if (!spawned)
        return base::Error("failed to start llama-server: " + spawned.error().text());

    std::uint64_t generation = 0;
    {
        std::lock_guard guard(state.log->lock);
        state.log->lines.clear();
        generation = ++state.log->generation;
    }
    std::thread(server_log_reader, state.log, generation, spawned->stderr_fd).detach();

    auto recorded = record_pid(app_data, spawned->pid);
    if (recorded)
        write_locked(state.pid_file_lock, state.pid_file, *recorded);
    write_locked(state.child_lock, state.child, Child { spawned->pid });
    write_locked(state.port_lock, state.port, *port);
    write_locked(state.model_lock, state.model, args.model_path);
    write_locked(state.projector_lock, state.projector, args.projector_path);
    write_locked(state.context_lock, state.context, args.context_size);
    write_locked(state.api_key_lock, state.api_key, *key);

    return status_reply(true, *port, args.model_path, args.projector_path, args.context_size, *key);
}

base::Result<OrderedJson> server_status(ServerState& state)
{
    std::lock_guard guard(state.child_lock);
    if (!state.child)
        return not_running_reply();
    int status = 0;
    pid_t r = wait_for(state.child->pid, &status, WNOHANG);
    if (r == 0) {
        auto port = read_locked(state.port_lock, state.port);
        auto projector = read_locked(state.projector_lock, state.projector);
        auto model = read_locked(state.model_lock, state.model);
        auto context = read_locked(state.context_lock, state.context);
        auto key = read_locked(state.api_key_lock, state.api_key);
        return status_reply(true, port, model, projector, context, key);
    }
    if (r == state.child->pid) {
        write_locked(state.last_exit_lock, state.last_exit, describe_exit(status));
        state.child.reset();
    }
    return not_running_reply();
}

base::Result<OrderedJson> stop_server(ServerState& state)
{
    (void)stop_server_inner(state);
    return OrderedJson(nullptr);
}

base::Result<OrderedJson> server_log(ServerState& state)
{
    std::lock_guard log_guard(state.log->lock);
    std::lock_guard exit_guard(state.last_exit_lock);
    OrderedJson lines = OrderedJson::array();
    for (auto const& line : state.log->lines)
        lines.push_back(line);
    return OrderedJson {
        { "lines", std::move(lines) },
        { "exit", state.last_exit ? OrderedJson(*state.last_exit) : OrderedJson(nullptr) },
    };
}

base::Result<void> stop_server_inner(ServerState& state)
{
    std::lock_guard start_guard(state.start_lock);
    stop_locked(state);
    return base::ok();
}

std::optional<pid_t> engine_pid(ServerState& state)
{
    std::lock_guard guard(state.child_lock);
    if (!state.child)
        return std::nullopt;
    return state.child->pid;
}

void reap_orphan(fs::path const& app_data)
{
    auto const path = pid_file(app_data);
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return;
        std::ostringstream buffer;
        buffer << in.rdbuf();
        if (in.bad())
            return;
        text = std::move(buffer).str();
    }
    std::error_code ec;
    fs::remove(path, ec);

    auto pid = parse_pid(text);
    // 0 and 1 name the process group and init, and anything past INT_MAX
    // would turn into a group id: never an engine.
    if (!pid || *pid <= 1 || *pid > static_cast<std::uint32_t>(INT_MAX))
        return;
    std::ifstream comm_file("/proc/" + std::to_string(*pid) + "/comm", std::ios::binary);
    if (!comm_file)
        return;
    std::string comm((std::istreambuf_iterator<char>(comm_file)), std::istreambuf_iterator<char>());
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ' || comm.back() == '\t' || comm.back() == '\r'))
        comm.pop_back();
    if (!comm.ends_with("llama-server"))
        return;
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
}

} // namespace llama
