// ChunkedText: a growing text kept in chunks of a fixed size, so that appending never moves the
// bytes already there and the memory it takes stays near its size. It promises the looks that
// a flat string gives: find (matches across chunk ends too), the last byte, copies of the whole
// or of a range, and the quoted excerpt, each byte for byte what the flat text would give.
// Bytes may also be staged just past the text, where no look sees them, and published later:
// a writer builds a line in place and the text shows it only once it is whole.
// Not shared: its owner locks.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace torvik {

class ChunkedText {
public:
    // Chunks of a multiple of 2 MiB after the first are offered to the kernel for huge pages.
    static constexpr std::size_t default_chunk_bytes = std::size_t{2} << 20;
    static constexpr std::size_t npos = std::string_view::npos;

    // chunk_bytes must not be 0.
    explicit ChunkedText(std::size_t chunk_bytes = default_chunk_bytes);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The last byte; the text must not be empty.
    char back() const;

    // Makes room for bytes more after the staged ones, so that appending or staging them
    // allocates nothing and cannot fail; throws std::bad_alloc with the text unchanged.
    void reserve_more(std::size_t bytes);
    // Appends bytes after the staged ones and publishes all (room first: a failed allocation
    // appends nothing).
    void append(std::string_view bytes);
    void push_back(char byte) { append(std::string_view(&byte, 1)); }

    // Stages bytes after those staged before (room first: a failed allocation stages nothing).
    void stage(std::string_view bytes);
    // How many bytes are staged; the last of them (there must be one).
    std::size_t staged() const { return staged_; }
    char last_staged() const;
    // Drops the last bytes staged (at most staged()).
    void unstage(std::size_t bytes);
    // A copy of the staged bytes, which are dropped.
    std::string take_staged();
    // The staged bytes join the text.
    void publish() {
        size_ += staged_;
        staged_ = 0;
    }

    // Where needle first occurs at or after from, as std::string_view::find gives on the flat
    // text: npos when it does not.
    std::size_t find(std::string_view needle, std::size_t from = 0) const;

    // A copy of the whole text, or of the length bytes from from (fewer at the end of the text,
    // as substr gives); from must be at most size().
    std::string copy() const { return copy(0, size_); }
    std::string copy(std::size_t from, std::size_t length) const;

private:
    // Gives a chunk back: one mapped on its own is unmapped, any other deleted.
    struct Release {
        std::size_t mapped = 0;  // bytes mapped, or 0
        void operator()(char* bytes) const noexcept;
    };
    using Chunk = std::unique_ptr<char[], Release>;

    Chunk new_chunk() const;
    // The bytes of the chunk that holds offset, from offset to that chunk's end or to end.
    std::string_view piece_at(std::size_t offset, std::size_t end) const;
    std::string copy_range(std::size_t from, std::size_t end) const;

    std::size_t chunk_bytes_;
    std::size_t size_ = 0;
    std::size_t staged_ = 0;     // bytes past size_, seen by no look
    std::vector<Chunk> chunks_;  // the last ones may be room not yet used
};

// What quoted_excerpt(text.copy(), kept) gives, from copies of the text's two ends only.
std::string quoted_excerpt(const ChunkedText& text, std::size_t kept = 4096);

}  // namespace torvik
