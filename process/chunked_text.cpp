#include "process/chunked_text.hpp"

#include "base/quoted.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>

namespace torvik {

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

}  // namespace

void ChunkedText::Release::operator()(char* bytes) const noexcept {
    if (mapped > 0)
        ::munmap(bytes, mapped);
    else
        delete[] bytes;
}

ChunkedText::Chunk ChunkedText::new_chunk() const {
    // Not zeroed: a page is touched only when bytes are written into it.
    if (chunks_.empty() || chunk_bytes_ % huge_page != 0)
        return Chunk(new char[chunk_bytes_], Release{});
    // A text that outgrows its first chunk is large: each chunk after it is mapped on its own
    // at a huge page's boundary and offered for huge pages, so that filling it costs a page
    // fault per 2 MiB rather than per 4 KiB (where huge pages are off, the advice does
    // nothing). The first chunk keeps small pages: a small text touches only a few.
    const std::size_t mapped = chunk_bytes_ + huge_page;
    void* const area =
        ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) throw std::bad_alloc();
    char* const start = static_cast<char*>(area);
    const std::size_t skip =
        (huge_page - reinterpret_cast<std::uintptr_t>(start) % huge_page) % huge_page;
    char* const aligned = start + skip;
    if (skip > 0) ::munmap(start, skip);
    ::munmap(aligned + chunk_bytes_, huge_page - skip);
    (void)::madvise(aligned, chunk_bytes_, MADV_HUGEPAGE);
    return Chunk(aligned, Release{chunk_bytes_});
}

ChunkedText::ChunkedText(std::size_t chunk_bytes) : chunk_bytes_(chunk_bytes) {
    assert(chunk_bytes > 0);
}

char ChunkedText::back() const {
    assert(size_ > 0);
    const std::size_t last = size_ - 1;
    return chunks_[last / chunk_bytes_][last % chunk_bytes_];
}

void ChunkedText::reserve_more(std::size_t bytes) {
    const std::size_t needed = (size_ + staged_ + bytes + chunk_bytes_ - 1) / chunk_bytes_;
    if (needed <= chunks_.size()) return;
    // (vector's reserve is exact: grow it by doubling, or each chunk would copy the list)
    if (needed > chunks_.capacity()) chunks_.reserve(std::max(needed, 2 * chunks_.capacity()));
    // A chunk that cannot be had leaves those before it as room: the text is unchanged.
    while (chunks_.size() < needed) chunks_.push_back(new_chunk());
}

void ChunkedText::append(std::string_view bytes) {
    stage(bytes);
    publish();
}

void ChunkedText::stage(std::string_view bytes) {
    reserve_more(bytes.size());
    while (!bytes.empty()) {
        const std::size_t end = size_ + staged_;
        const std::size_t at = end % chunk_bytes_;
        const std::size_t length = std::min(bytes.size(), chunk_bytes_ - at);
        std::memcpy(chunks_[end / chunk_bytes_].get() + at, bytes.data(), length);
        staged_ += length;
        bytes.remove_prefix(length);
    }
}

char ChunkedText::last_staged() const {
    assert(staged_ > 0);
    const std::size_t last = size_ + staged_ - 1;
    return chunks_[last / chunk_bytes_][last % chunk_bytes_];
}

void ChunkedText::unstage(std::size_t bytes) {
    assert(bytes <= staged_);
    staged_ -= bytes;
}

std::string ChunkedText::take_staged() {
    std::string staged = copy_range(size_, size_ + staged_);
    staged_ = 0;
    return staged;
}

std::string_view ChunkedText::piece_at(std::size_t offset, std::size_t end) const {
    const std::size_t start = offset - offset % chunk_bytes_;
    const std::size_t stop = std::min(end, start + chunk_bytes_);
    return {chunks_[offset / chunk_bytes_].get() + (offset - start), stop - offset};
}

std::string ChunkedText::copy_range(std::size_t from, std::size_t end) const {
    std::string out;
    out.reserve(end - from);
    for (std::size_t at = from; at < end;) {
        const std::string_view piece = piece_at(at, end);
        out.append(piece);
        at += piece.size();
    }
    return out;
}

std::string ChunkedText::copy(std::size_t from, std::size_t length) const {
    assert(from <= size_);
    return copy_range(from, from + std::min(length, size_ - from));
}

std::size_t ChunkedText::find(std::string_view needle, std::size_t from) const {
    if (needle.empty()) return from <= size_ ? from : npos;
    std::string seam;  // the bytes around one chunk end, reused
    for (std::size_t at = from; at < size_;) {
        // A match within this chunk comes before any that crosses its end.
        const std::string_view piece = piece_at(at, size_);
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
