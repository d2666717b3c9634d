/*
 * Runs a body on a named thread and lets the harness wait for it with one notice for a slow body.
 * Both sides share a heap-allocated Completion: the thread sets done under its mutex and notifies,
 * and wait() and the destructor block until done is true. The destructor joins before the
 * Completion is freed.
 */
#include "harness/case_thread.hpp"

#include <pthread.h>
#include <system_error>

namespace torvik {

namespace {

constexpr std::size_t kernel_name_bytes = 15;

// The first 15 bytes of name.
std::string kernel_thread_name(std::string_view name) {
    // Counted in bytes, so a longer name may be cut inside a multi-byte character.
    return std::string(name.substr(0, kernel_name_bytes));
}

}  // namespace

CaseThread::CaseThread(std::unique_ptr<Completion> completion, std::thread thread)
    : completion_(std::move(completion)), thread_(std::move(thread)) {}

Result<CaseThread> CaseThread::start(std::string_view name, std::function<void()> body) {
    auto completion = std::make_unique<Completion>();
    // The thread keeps this raw pointer, which stays good when the CaseThread moves, because only
    // the unique_ptr moves and not the object.
    Completion* shared = completion.get();
    try {
        std::thread thread(
            [shared, thread_name = kernel_thread_name(name), body = std::move(body)] {
                // Signalled from a destructor, so that even a thread ended by unwinding
                // (pthread_exit) releases the waiting harness.
                struct Signal {
                    Completion* shared;
                    ~Signal() {
                        const std::lock_guard lock(shared->mutex);
                        shared->done = true;
                        shared->changed.notify_all();
                    }
                } signal{shared};
                ::pthread_setname_np(::pthread_self(), thread_name.c_str());
                // An exception leaving the body would end the process, as it would leave a
                // std::thread's function.
                body();
            });
        return CaseThread(std::move(completion), std::move(thread));
    } catch (const std::system_error& error) {
        return Error::os(error.code().value());
    }
}

void CaseThread::wait(std::chrono::milliseconds notice_after,
                      const std::function<void()>& long_running) {
    if (!completion_) return;
    std::unique_lock lock(completion_->mutex);
    if (!completion_->changed.wait_for(lock, notice_after, [&] { return completion_->done; })) {
        // The lock is released during the notice so that the body can signal its end meanwhile;
        // the predicate below then sees done at once.
        lock.unlock();
        long_running();
        lock.lock();
        completion_->changed.wait(lock, [&] { return completion_->done; });
    }
}

CaseThread::~CaseThread() {
    // A moved-from CaseThread holds no thread and has nothing to wait for.
    if (!thread_.joinable()) return;
    if (completion_) {
        std::unique_lock lock(completion_->mutex);
        completion_->changed.wait(lock, [&] { return completion_->done; });
    }
    thread_.join();
}

}  // namespace torvik
