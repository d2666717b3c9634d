#include "process/hold_point.hpp"

namespace torvik {

namespace {

std::string target_words(const PointTarget& target) {
    switch (target.kind) {
    case TargetKind::none: return {};
    case TargetKind::unreadable: return "?";
    case TargetKind::standard_output: return "stdout";
    case TargetKind::descriptor: return "fd " + target.name;
    case TargetKind::home:
    case TargetKind::outside:
    case TargetKind::text: return target.name;
    }
    return target.name;
}

std::string_view lock_words(LockCommand command) {
    switch (command) {
    case LockCommand::none: return {};
    case LockCommand::setlk: return "F_SETLK";
    case LockCommand::setlkw: return "F_SETLKW";
    case LockCommand::ofd_setlk: return "F_OFD_SETLK";
    case LockCommand::ofd_setlkw: return "F_OFD_SETLKW";
    case LockCommand::other: return "lock";
    }
    return "lock";
}

}  // namespace

std::string HoldPoint::words() const {
    std::string text = std::string(call) + "(" + target_words(target);
    if (second) text += " -> " + target_words(second);
    if (flags.truncating) text += ", truncating";
    if (flags.lock != LockCommand::none) text += ", " + std::string(lock_words(flags.lock));
    if (bytes) text += ", " + std::to_string(*bytes) + " bytes";
    return text + ")";
}

bool HoldPoint::changes() const {
    switch (action) {
    case HoldAction::open: return flags.truncating;
    case HoldAction::read:
    case HoldAction::list:
    case HoldAction::lock: return false;
    case HoldAction::create:
    case HoldAction::write:
    case HoldAction::rename:
    case HoldAction::link:
    case HoldAction::remove:
    case HoldAction::truncate: return true;
    }
    return true;
}

int HoldPoint::rank() const {
    switch (action) {
    case HoldAction::write: return written().kind == TargetKind::standard_output ? 0 : 1;
    case HoldAction::rename:
    case HoldAction::link:
    case HoldAction::remove: return 0;
    case HoldAction::truncate: return 1;
    case HoldAction::open: return flags.truncating ? 1 : 2;
    case HoldAction::create: return 2;
    case HoldAction::read: return 3;
    case HoldAction::list:
    case HoldAction::lock: return 4;
    }
    return 4;
}

}  // namespace torvik
