#include "process/output_tail.hpp"

namespace torvik {

void TailKeeper::append(std::string_view bytes) {
    kept_.append(bytes);
    // Trimmed in steps of at least the limit, so a long output costs a copy now and then only.
    if (kept_.size() >= 2 * output_tail_limit) {
        kept_.erase(0, kept_.size() - output_tail_limit);
        truncated_ = true;
    }
}

OutputTail TailKeeper::take() && {
    std::size_t from = 0;
    if (kept_.size() > output_tail_limit) {
        from = kept_.size() - output_tail_limit;
        truncated_ = true;
    }
    if (truncated_) {
        // Not in the middle of a character: skip its continuation bytes.
        for (int skipped = 0; skipped < 3 && from < kept_.size() &&
                              (static_cast<unsigned char>(kept_[from]) & 0xC0) == 0x80;
             ++skipped)
            ++from;
    }
    return OutputTail{kept_.substr(from), truncated_};
}

OutputTail tail_of(std::string_view bytes) {
    TailKeeper keeper;
    keeper.append(bytes);
    return std::move(keeper).take();
}

}  // namespace torvik
