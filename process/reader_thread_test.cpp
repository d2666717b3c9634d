#include "process/reader_thread.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <string>
#include <thread>

namespace torvik {

namespace {

using namespace std::chrono_literals;

// What a sink saw, kept past the sink (which goes on the reader's thread).
struct Seen {
    std::string taken;  // the bytes it took, in order
    std::string left;   // those it left at the end
    std::optional<Error> failure;
    int ends = 0;
    bool left_came_again = true;  // each take began with the bytes left the time before
};

// Leaves the last `leave` bytes of each read, as a sink does with a character cut short;
// throws bad_alloc once it has taken throw_after bytes.
class RecordingSink final : public ReadSink {
public:
    RecordingSink(std::shared_ptr<Seen> seen, std::size_t leave, std::size_t throw_after)
        : seen_(std::move(seen)), leave_(leave), throw_after_(throw_after) {}

    std::size_t take(std::string_view bytes) override {
        if (!bytes.starts_with(last_left_)) seen_->left_came_again = false;
        if (seen_->taken.size() >= throw_after_) throw std::bad_alloc();
        const std::size_t taken = bytes.size() - std::min(leave_, bytes.size());
        seen_->taken.append(bytes.substr(0, taken));
        last_left_ = bytes.substr(taken);
        return taken;
    }
    void end(std::string_view left, const std::optional<Error>& failure) override {
        if (left != last_left_) seen_->left_came_again = false;
        seen_->left = left;
        seen_->failure = failure;
        ++seen_->ends;
    }

private:
    std::shared_ptr<Seen> seen_;
    std::size_t leave_;
    std::size_t throw_after_;
    std::string last_left_;
};

ReaderThread start_reader(Fd stream, const std::shared_ptr<Seen>& seen, std::size_t leave,
                          std::size_t throw_after = std::string::npos) {
    return ReaderThread::start(std::move(stream),
                               std::make_unique<RecordingSink>(seen, leave, throw_after))
        .value();
}

// Far more than a pipe or the reader's buffer holds, and no two reads alike.
std::string stream_bytes() {
    std::string bytes;
    for (int i = 0; bytes.size() < 3 * ReaderThread::buffer_size; ++i)
        bytes += std::to_string(i) + (i % 7 == 0 ? "\n" : " ");
    return bytes;
}

TEST(ReaderThread, HandsOverEveryByteOnceWithWhatTheSinkLeftInFrontOfTheNextRead) {
    const std::string bytes = stream_bytes();
    for (const std::size_t leave : {std::size_t{0}, std::size_t{3}, ReadSink::most_left}) {
        SCOPED_TRACE("leaving " + std::to_string(leave));
        Pipe pipe = make_pipe().value();
        auto seen = std::make_shared<Seen>();
        ReaderThread reader = start_reader(std::move(pipe.read), seen, leave);
        std::jthread writer([&] {
            for (std::size_t at = 0; at < bytes.size(); at += 1000)
                ASSERT_TRUE(write_all(pipe.write.get(), bytes.substr(at, 1000)).ok());
            pipe.write.reset();
        });
        writer.join();
        EXPECT_TRUE(reader.join_within(30s)) << "the stream ended";
        EXPECT_EQ(seen->taken + seen->left, bytes);
        EXPECT_EQ(seen->left.size(), leave);
        EXPECT_TRUE(seen->left_came_again);
        EXPECT_EQ(seen->ends, 1);
        EXPECT_FALSE(seen->failure.has_value());
    }
}

TEST(ReaderThread, EndsOnAFailedReadOrAFailedTakeAndTellsTheSinkWhy) {
    // A directory opens for reading, but every read of it fails with EISDIR.
    auto failed_read = std::make_shared<Seen>();
    ReaderThread reading =
        start_reader(Fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), failed_read, 0);
    reading.join();
    ASSERT_TRUE(failed_read->failure.has_value()) << "a failed read looked like the end";
    EXPECT_EQ(failed_read->failure->code(), EISDIR);
    EXPECT_EQ(failed_read->ends, 1);

    Pipe pipe = make_pipe().value();
    auto no_memory = std::make_shared<Seen>();
    ReaderThread taking = start_reader(std::move(pipe.read), no_memory, 0, 0);
    ASSERT_TRUE(write_all(pipe.write.get(), "lost").ok());
    taking.join();  // ends though the write end is still open
    ASSERT_TRUE(no_memory->failure.has_value());
    EXPECT_EQ(no_memory->failure->kind(), ErrorKind::out_of_memory);
    EXPECT_EQ(no_memory->ends, 1);
}

TEST(ReaderThread, JoinWithinStopsAReaderWhoseStreamStaysOpen) {
    Pipe pipe = make_pipe().value();
    auto seen = std::make_shared<Seen>();
    ReaderThread reader = start_reader(std::move(pipe.read), seen, 2);
    ASSERT_TRUE(write_all(pipe.write.get(), "read before the stop").ok());
    // Waits until the reader has read them: the pipe is empty.
    for (int unread = 1; unread > 0;) {
        ASSERT_EQ(::ioctl(pipe.write.get(), FIONREAD, &unread), 0);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(reader.join_within(50ms));
    EXPECT_EQ(seen->ends, 1);
    EXPECT_FALSE(seen->failure.has_value()) << "a stop is no failure";
    EXPECT_EQ(seen->taken + seen->left, "read before the stop");
    EXPECT_EQ(write_all(pipe.write.get(), "x").error().code(), EPIPE) << "the stream is closed";

    ReaderThread nothing;
    EXPECT_TRUE(nothing.join_within(0ms));
}

}  // namespace
}  // namespace torvik
