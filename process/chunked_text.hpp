// ChunkedText: a growing text kept in chunks of a fixed size, so that appending never moves the
// bytes already there and the memory it takes stays near its size. It promises the looks that
// a flat string gives: find (matches across chunk ends too), the last byte, copies of the whole
// or of a range, and the quoted excerpt, each byte for byte what the flat text would give.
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
    static constexpr std::size_t default_chunk_bytes = std::size_t{1} << 20;
    static constexpr std::size_t npos = std::string_view::npos;

    // chunk_bytes must not be 0.
    explicit ChunkedText(std::size_t chunk_bytes = default_chunk_bytes);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The last byte; the text must not be empty.
    char back() const;

    // Makes room for bytes more, so that appending them allocates nothing and cannot fail;
    // throws std::bad_alloc with the text unchanged.
    void reserve_more(std::size_t bytes);
    // Appends bytes (room first: a failed allocation appends nothing).
    void append(std::string_view bytes);
    void push_back(char byte) { append(std::string_view(&byte, 1)); }

    // Where needle first occurs at or after from, as std::string_view::find gives on the flat
    // text: npos when it does not.
    std::size_t find(std::string_view needle, std::size_t from = 0) const;

    // A copy of the whole text, or of the length bytes from from (fewer at the end of the text,
    // as substr gives); from must be at most size().
    std::string copy() const { return copy(0, size_); }
    std::string copy(std::size_t from, std::size_t length) const;

private:
    // The bytes of the chunk that holds offset, from offset to that chunk's end (or the text's).
    std::string_view piece_at(std::size_t offset) const;

    std::size_t chunk_bytes_;
    std::size_t size_ = 0;
    std::vector<std::unique_ptr<char[]>> chunks_;  // the last ones may be room not yet used
};

// What quoted_excerpt(text.copy(), kept) gives, from copies of the text's two ends only.
std::string quoted_excerpt(const ChunkedText& text, std::size_t kept = 4096);

}  // namespace torvik
