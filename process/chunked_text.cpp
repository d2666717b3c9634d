#include "process/chunked_text.hpp"

#include "base/quoted.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace torvik {

ChunkedText::ChunkedText(std::size_t chunk_bytes) : chunk_bytes_(chunk_bytes) {
    assert(chunk_bytes > 0);
}

char ChunkedText::back() const {
    assert(size_ > 0);
    const std::size_t last = size_ - 1;
    return chunks_[last / chunk_bytes_][last % chunk_bytes_];
}

void ChunkedText::reserve_more(std::size_t bytes) {
    const std::size_t needed = (size_ + bytes + chunk_bytes_ - 1) / chunk_bytes_;
    if (needed <= chunks_.size()) return;
    // (vector's reserve is exact: grow it by doubling, or each chunk would copy the list)
    if (needed > chunks_.capacity()) chunks_.reserve(std::max(needed, 2 * chunks_.capacity()));
    // A chunk that cannot be had leaves those before it as room: the text is unchanged.
    // Not zeroed: a page is touched only when bytes are written into it.
    while (chunks_.size() < needed)
        chunks_.push_back(std::make_unique_for_overwrite<char[]>(chunk_bytes_));
}

void ChunkedText::append(std::string_view bytes) {
    reserve_more(bytes.size());
    while (!bytes.empty()) {
        const std::size_t at = size_ % chunk_bytes_;
        const std::size_t length = std::min(bytes.size(), chunk_bytes_ - at);
        std::memcpy(chunks_[size_ / chunk_bytes_].get() + at, bytes.data(), length);
        size_ += length;
        bytes.remove_prefix(length);
    }
}

std::string_view ChunkedText::piece_at(std::size_t offset) const {
    const std::size_t start = offset - offset % chunk_bytes_;
    const std::size_t end = std::min(size_, start + chunk_bytes_);
    return {chunks_[offset / chunk_bytes_].get() + (offset - start), end - offset};
}

std::string ChunkedText::copy(std::size_t from, std::size_t length) const {
    assert(from <= size_);
    const std::size_t end = from + std::min(length, size_ - from);
    std::string out;
    out.reserve(end - from);
    for (std::size_t at = from; at < end;) {
        const std::string_view piece = piece_at(at).substr(0, end - at);
        out.append(piece);
        at += piece.size();
    }
    return out;
}

std::size_t ChunkedText::find(std::string_view needle, std::size_t from) const {
    if (needle.empty()) return from <= size_ ? from : npos;
    std::string seam;  // the bytes around one chunk end, reused
    for (std::size_t at = from; at < size_;) {
        // A match within this chunk comes before any that crosses its end.
        const std::string_view piece = piece_at(at);
        if (const std::size_t found = piece.find(needle); found != npos) return at + found;
        const std::size_t end = at + piece.size();
        if (end == size_) return npos;
        // A match that crosses the end starts in its last needle.size() - 1 bytes, and each
        // one that the seam holds starts before the end.
        const std::size_t seam_start = std::max(at, end - std::min(end, needle.size() - 1));
        seam = copy(seam_start, end + needle.size() - 1 - seam_start);
        if (const std::size_t found = seam.find(needle); found != npos) return seam_start + found;
        at = end;
    }
    return npos;
}

std::string quoted_excerpt(const ChunkedText& text, std::size_t kept) {
    if (text.size() <= 2 * kept) return quoted_form(text.copy());
    return quoted_excerpt_of_ends(text.copy(0, kept + 1), text.size(),
                                  text.copy(text.size() - kept, kept), kept);
}

}  // namespace torvik
