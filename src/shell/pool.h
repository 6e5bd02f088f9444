// A pool of worker threads that grows when every worker is busy (a download
// holds its thread for minutes) and lets idle workers go after a while.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace shell {

class TaskPool {
public:
    explicit TaskPool(std::string name);
    ~TaskPool(); // waits for running tasks

    TaskPool(TaskPool const&) = delete;
    TaskPool& operator=(TaskPool const&) = delete;

    // Runs the task on a worker; never blocks the caller. A task that
    // throws is caught and reported on standard error.
    void spawn(std::function<void()> task);

private:
    void worker();

    std::string m_name;
    std::mutex m_lock; // guards everything below
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::deque<std::function<void()>> m_queue;
    size_t m_idle = 0;
    size_t m_workers = 0;
    bool m_stopping = false;
};

} // namespace shell
