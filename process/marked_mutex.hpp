// MarkedMutex<T>: a value under one mutex that remembers a holder that failed. A Guard
// released while an exception unwinds through it sets the failed-holder mark; every later
// Guard reports it, and nothing clears it. lock() blocks until the mutex is free. Any thread;
// the value is reached only through a Guard.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace torvik {

template <class T>
class MarkedMutex {
public:
    class Guard {
    public:
        explicit Guard(MarkedMutex& owner)
            : owner_(owner), lock_(owner.mutex_), unwinding_at_lock_(std::uncaught_exceptions()) {}
        ~Guard() {
            // Still under the lock: the mark is guarded by the mutex like the value.
            if (std::uncaught_exceptions() > unwinding_at_lock_) owner_.marked_ = true;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        // A holder before this one failed while it held the lock.
        bool marked() const { return owner_.marked_; }
        // The value, whether or not the mark is set: callers decide what the mark means.
        T& value() { return owner_.value_; }

    private:
        MarkedMutex& owner_;
        std::lock_guard<std::mutex> lock_;
        int unwinding_at_lock_;
    };

    MarkedMutex() = default;
    MarkedMutex(const MarkedMutex&) = delete;
    MarkedMutex& operator=(const MarkedMutex&) = delete;

    Guard lock() { return Guard(*this); }

private:
    std::mutex mutex_;
    bool marked_ = false;
    T value_{};
};

}  // namespace torvik
