// The text side of Slurm work, in plain C++: job states and their groups, the command lines sent to the
// cluster, the separator that splits their combined output, `scontrol --oneline` parsing and array task
// expansion. Nothing here touches Python; the bindings convert values on either side.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelto::slurm {

// ---- Job states ------------------------------------------------------------------------------------

// The states in the order in which Status declares them; each member's value equals its name.
enum class State : std::uint8_t {
    BOOT_FAIL,
    CANCELLED,
    CANCELLING,
    COMPLETED,
    CONFIGURING,
    COMPLETING,
    DEADLINE,
    FAILED,
    NODE_FAIL,
    OUT_OF_ME,
    PENDING,
    PREEMPTED,
    RUNNING,
    RESV_DEL_HOLD,
    REQUEUE_FED,
    REQUEUE_HOLD,
    REQUEUED,
    RESIZING,
    REVOKED,
    SIGNALING,
    SPECIAL_EXIT,
    STAGE_OUT,
    STOPPED,
    SUSPENDED,
    TIMEOUT,
    UNKNOWN,
    IDLE,
};
inline constexpr std::size_t kStateCount = 27;

extern const std::array<std::string_view, kStateCount> kStateNames;

constexpr std::size_t index_of(State s) {
    return static_cast<std::size_t>(s);
}
std::string_view name_of(State s);

// The state whose name is exactly `name`.
std::optional<State> state_named(std::string_view name);

// The tolerant form of a state text: every maximal run of the letters A to Z, joined. The caller
// upper-cases the text first (with the language's own rules); any other byte disappears.
std::string normalise_state(std::string_view upperText);

// The groups, in their documented order.
extern const std::vector<State> kRunningStates;
extern const std::vector<State> kFailedStates;
extern const std::vector<State> kFinishedStates;
bool is_running(State s);
bool is_failed(State s);
bool is_finished(State s);

// The status of a set of jobs. Each entry is a job's state, or nothing when the job holds something
// that is not a state. First rule that holds: all PENDING -> PENDING; any running -> RUNNING; any
// failed -> FAILED; all finished -> COMPLETED; otherwise UNKNOWN.
State aggregate(const std::vector<std::optional<State>>& states);

// ---- Separator ---------------------------------------------------------------------------------------

// "====KELTO====" + 32 lowercase hex digits from 16 bytes of the OS's cryptographic random source +
// "====KELTO====". A new value at each call; throws std::runtime_error when no random bytes can be had.
std::string make_separator();

// ---- Command lines -----------------------------------------------------------------------------------

// "scontrol show jobid " + jid + " --oneline"; `jid` is written as given (callers quote it).
std::string scontrol_command(std::string_view jid);

// One extra sbatch option made safe: KEY=VALUE becomes KEY="VALUE" with quotes removed from the value,
// spaces turned into "_" and \ $ ` escaped; an item without "=" is wrapped in double quotes with
// \ $ ` " escaped; a key that is not a plain shell word is single-quoted.
std::string quote_sbatch_option(std::string_view item);
// The options text: every item quoted, joined by single spaces.
std::string sbatch_options_text(const std::vector<std::string>& items);

// os.path.dirname of a POSIX path.
std::string posix_dirname(std::string_view path);

// The command that submits one script and prints its scontrol line:
//   [cd DIR && ]jobid=$(sbatch OPTIONS SCRIPT | awk '{print $4}'); if [ -z "$jobid" ]; then exit 1; fi;
//   scontrol show jobid $jobid --oneline
// with the script path and the directory quoted as shell words.
std::string submission_command(std::string_view options, std::string_view script, bool changeDir);

// Commands joined by "; echo SEPARATOR;" so that their outputs can be told apart.
std::string join_commands(const std::vector<std::string>& commands, std::string_view separator);

// cat SCRIPT; echo SEP; cat STDOUT; echo SEP; cat STDERR; echo SEP; scontrol show jobid ID --oneline
std::string update_logs_command(std::string_view script, std::string_view stdoutPath, std::string_view stderrPath,
                                std::string_view jobId, std::string_view separator);
std::string sacct_command(std::string_view jobId);
std::string squeue_command(std::string_view jobId);
std::string scancel_command(std::string_view jobId);
// "scancel " + the ids joined by "," (each quoted as a word).
std::string scancel_all_command(const std::vector<std::string>& jobIds);

// The id by which Slurm knows one job record. A task of an array job (an array job id and a single task
// number) is ARRAYJOB_TASK: while an array's tasks are pending Slurm reports them all under the array's own
// job id, and asking about that id prints every task at once. Any other record is its job id.
std::string tracking_id(std::string_view jobId, const std::optional<std::string>& arrayJobId,
                        const std::optional<std::string>& arrayTaskId);

// ---- Output parsing ------------------------------------------------------------------------------------

// `text` without the plain-ASCII white space that str.strip() removes at either end (non-ASCII white
// space is left in place); a view into `text`.
std::string_view strip_ascii_space(std::string_view text);

// `text` split on every occurrence of `separator` (as str.split(sep) does); views into `text`.
std::vector<std::string_view> split_on(std::string_view text, std::string_view separator);

// Calls visit(key, value) for every key=value piece of an scontrol --oneline text that has already been
// stripped, in order, repeated keys included: pieces split on single spaces, pieces without "=" skipped,
// each piece split at its first "=".
template <class Visit>
void for_each_scontrol_pair(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        const std::size_t eq = piece.find('=');
        if (eq != std::string_view::npos) visit(piece.substr(0, eq), piece.substr(eq + 1));
        start = end + 1;
    }
}

// The key=value pairs of an scontrol --oneline text that has already been stripped: pieces split on
// single spaces, pieces without "=" skipped, each piece split at its first "=". A repeated key keeps the
// position of its first occurrence and the value of its last. Views into `text`.
std::vector<std::pair<std::string_view, std::string_view>> parse_scontrol_pairs(std::string_view text);

// ---- Array task expressions --------------------------------------------------------------------------

// The most task numbers one expression may expand to (Slurm's own ceiling on array sizes).
inline constexpr std::size_t kMaxArrayTasks = 4000001;

struct TaskIdError : std::invalid_argument {
    enum class Kind { InvalidNumber, OutOfRange, TooManyTasks };
    TaskIdError(Kind kind, std::string piece, const std::string& message)
        : std::invalid_argument(message), kind(kind), piece(std::move(piece)) {}
    Kind kind;
    std::string piece;  // the text that failed, as it was given to the number conversion
};

// How a non-ASCII code point reads inside a number: white space, a decimal digit (0 to 9), or neither.
// The default knows no non-ASCII characters: all of them are neither.
inline constexpr int kCodePointSpace = -2;
inline constexpr int kCodePointOther = -1;
using CodePointClass = int (*)(char32_t);

// Expands a UTF-8 task expression: the part before the first "%", split on ","; each piece stripped of
// white space and skipped when empty; a piece holding "-" gives every number from its first to its
// second part, inclusive; any other piece is one number. Numbers read like decimal integer literals
// (surrounding white space, an optional sign, "_" between digits). Throws TaskIdError for a piece that
// is not a number, a number beyond 64 bits, or more than kMaxArrayTasks numbers in all.
std::vector<std::int64_t> expand_array_task_ids(std::string_view expression, CodePointClass classify = nullptr);

// The same numbers as runs of consecutive numbers (first, last), in order, without listing them.
struct TaskRun {
    std::int64_t first;
    std::int64_t last;
};
std::vector<TaskRun> expand_array_task_runs(std::string_view expression, CodePointClass classify = nullptr);

// ---- Array jobs reported task by task ------------------------------------------------------------------

// Once Slurm has started some tasks of an array job, `scontrol show jobid ID --oneline` for the array's
// own id prints one line per started task and one for the tasks still pending. Read as one record, those
// lines mix the fields of different tasks and name only some of the tasks.
struct WholeArray {
    std::string_view line;  // the line of the array's own job id (its tasks still pending), else the first
    std::string taskIds;    // every task number of all lines, ascending, as a task expression ("0-2,5"),
                            // followed by the array's throttle ("%2") when a line shows one
};

// The array job behind an scontrol output of two or more lines that all report tasks of the same array
// job; nullopt for a single line or for anything else (such output is read as one record).
std::optional<WholeArray> whole_array_of(std::string_view text);

// Ascending, distinct, non-negative task numbers written as a task expression: runs become "a-b",
// single numbers stay as they are, pieces joined with ",".
std::string task_expression_of(const std::vector<std::int64_t>& ascending);

// ---- Answers of several lines --------------------------------------------------------------------------

// The lines of `text` that hold more than white space, each stripped of plain-ASCII white space.
std::vector<std::string_view> non_empty_lines(std::string_view text);

// The scontrol line among `lines` whose JobId is `jobId`, else the first line (empty when there is none).
std::string_view line_of_job(const std::vector<std::string_view>& lines, std::string_view jobId);

// The JobState value of one scontrol line (the last one when it is repeated), nothing when it has none.
std::optional<std::string_view> job_state_of(std::string_view line);

// Whether an array task expression names exactly one task ("7"), as a task's own record does; an array's
// own record holds a range, a list or a throttle ("0-29%16").
bool is_single_task_number(std::string_view taskIds);

// Whether `text` holds `lowerNeedle` (lower-case ASCII) in any mix of upper and lower case.
bool contains_ignoring_case(std::string_view text, std::string_view lowerNeedle);

// Whether a failed command's output says the Slurm controller could not be reached (its own message, or a
// timed-out socket), as opposed to an answer about the job.
bool says_controller_unreachable(std::string_view text);

}  // namespace kelto::slurm
