// RunRecord: what one run of a case did, beside its verdict, in a form the runner can report
// without knowing the case: a timeline of steps as offsets from a moment the case chooses,
// warnings that do not change the verdict (each of a kind that says whether --strict fails it),
// each call's error-output tail, properties in the order the case set them, a label of how the
// run came out, and what the case hands the code that drives its runs, in the case's own types
// (case_data: the runner only carries it). RecordNames says which properties every record
// carries and what the labels mean. The case fills the record on its own thread; the runner
// reads it once that thread has ended.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace torvik {

struct TimelineEvent {
    std::chrono::microseconds offset{0};  // from the case's moment 0, monotonic clock
    std::string step;                     // the step or call it belongs to
    std::string what;                     // "started, pid 1234", "exited 0", ...
};

// The last few KiB of one call's standard error.
struct ErrorOutput {
    std::string call;
    std::string tail;        // decoded, each ill-formed sequence as U+FFFD
    bool truncated = false;  // the call wrote more than the tail keeps
};

// A property's value: none (shown as null, or left out where a format has no null), a text or
// a count.
using PropertyValue = std::variant<std::monostate, std::string, std::uint64_t>;

struct RecordProperty {
    std::string name;
    PropertyValue value;
};

// What a warning says something about. A run's own (the default): the plim or what the run
// could cover (a listener that ignored the stop, a late marker, a home left behind, an
// exploration without holds), which --strict fails. The machine's: it could not run the case on
// time (a fixed wait that overran under load); true and shown as a warning, but it says nothing
// of the plim, so --strict does not fail it: a loaded CI runner would fail a correct plim.
enum class WarningKind { run, machine };

struct RunRecord {
    std::string plim_path;
    std::vector<RecordProperty> properties;  // in the order they were set
    std::string outcome;                     // one of RecordNames::outcomes' labels; empty: none
    std::vector<TimelineEvent> timeline;     // in the order the events happened
    std::vector<ErrorOutput> error_outputs;
    std::vector<std::string> warnings;  // in the order they were given, of every kind
    // The kind of each warning, by its place in warnings; one past its end is of the kind run,
    // so a warning added as a text alone is one that --strict fails.
    std::vector<WarningKind> warning_kinds;
    // An explored run: its seed and its schedule in words; empty for the fixed schedule.
    std::optional<std::uint64_t> seed;
    std::string schedule;
    // For the code above the runner that knows the case (an exploration reads a run's holds
    // here), in the case's own types; empty when the case set nothing.
    std::any case_data;

    // Sets name's value: in its place when it is there, else at the end.
    void set(std::string_view name, PropertyValue value);
    // The value of name; none when the record has no such property.
    const PropertyValue* find(std::string_view name) const;

    // Adds a warning of that kind at the end.
    void warn(std::string text, WarningKind kind = WarningKind::run);
    WarningKind kind_of_warning(std::size_t index) const;
    // The warnings that --strict fails a pass for, in their order.
    std::vector<std::string> strict_warnings() const;
};

// One way a run can come out, as the case labels it, and the words for it in a summary:
// {"stream", "the stream"}.
struct OutcomeKind {
    std::string_view label;
    std::string_view words;
};

// How the case names what it records: the properties that every record carries, in their
// order (null where a run set none), and the outcomes with the verb that links a run to one
// ("delivered": "delivered by: stream", "delivered by the stream in 3").
struct RecordNames {
    std::span<const std::string_view> properties;
    std::string_view outcome_verb;
    std::span<const OutcomeKind> outcomes;
};

}  // namespace torvik
