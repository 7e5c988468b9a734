#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// A stop flag (MailTransport::stop) that turns true by itself once a number of seconds has passed: bounds an attempt
// as a whole, however many exchanges it makes. The flag lives as long as this object.
class StopAfter
{
public:
    explicit StopAfter(int seconds)
    {
        m_thread = std::thread([this, seconds] {
            std::unique_lock lock(m_mutex);
            if (!m_done.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_finished; }))
                m_stop = true;
        });
    }
    ~StopAfter()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }
    StopAfter(const StopAfter &) = delete;
    StopAfter &operator=(const StopAfter &) = delete;

    const std::atomic_bool *flag() const { return &m_stop; }

private:
    std::atomic_bool m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};
