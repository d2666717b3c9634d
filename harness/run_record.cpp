#include "harness/run_record.hpp"

namespace torvik {

RunRecord& current_run_record() {
    static RunRecord record;
    return record;
}

}  // namespace torvik
