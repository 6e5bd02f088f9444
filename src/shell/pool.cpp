/*
 * Runs queued tasks on detached threads that are started on demand. `spawn` queues a task and
 * either wakes an idle worker or starts a new one; a worker takes tasks until it has been idle for
 * 30 seconds or the pool stops. One mutex guards the queue and the counters, and the destructor
 * relies on the worker count because detached threads cannot be joined.
 */
#include "shell/pool.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

namespace shell {

TaskPool::TaskPool(std::string name) : m_name(std::move(name)) {}

TaskPool::~TaskPool()
{
    // Workers look at `m_stopping` only when the queue is empty, so tasks already queued also run
    // before this wait ends.
    std::unique_lock lock(m_lock);
    m_stopping = true;
    m_wake.notify_all();
    m_done.wait(lock, [&] { return m_workers == 0; });
}

void TaskPool::spawn(std::function<void()> task)
{
    std::lock_guard lock(m_lock);
    m_queue.push_back(std::move(task));
    // Compares idle workers with the tasks queued ahead of this one. With one idle worker and an
    // empty queue, 1 > 0 wakes it; if a task was already waiting, 1 > 1 fails and a new thread
    // starts.
    if (m_idle > m_queue.size() - 1) {
        m_wake.notify_one();
        return;
    }
    ++m_workers;
    std::thread([this] { worker(); }).detach();
}

void TaskPool::worker()
{
    std::unique_lock lock(m_lock);
    for (;;) {
        if (m_queue.empty()) {
            if (m_stopping)
                break;
            ++m_idle;
            bool woke = m_wake.wait_for(lock, std::chrono::seconds(30),
                                        [&] { return !m_queue.empty() || m_stopping; });
            --m_idle;
            if (!woke)
                break; // idle long enough
            continue;
        }
        auto task = std::move(m_queue.front());
        m_queue.pop_front();
        // The task runs without the lock, so other workers can go on and the task itself may call
        // `spawn`.
        lock.unlock();
        try {
            task();
        } catch (std::exception const& e) {
            std::fprintf(stderr, "kelo: a %s task failed: %s\n", m_name.c_str(), e.what());
        } catch (...) {
            std::fprintf(stderr, "kelo: a %s task failed\n", m_name.c_str());
        }
        lock.lock();
    }
    // Done with the lock still held, so the destructor cannot wake and destroy `m_done` while it
    // is being notified.
    --m_workers;
    m_done.notify_all();
}

} // namespace shell
