// Job states and their groups, the command lines sent to the cluster, the separator that splits their
// combined output, scontrol line parsing and array task expansion, all as plain text.
#include "remote/slurm_text.hpp"

#include "surface/shell_words.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace kelto::slurm {

// ---- Job states ------------------------------------------------------------------------------------

const std::array<std::string_view, kStateCount> kStateNames = {
    "BOOT_FAIL",   "CANCELLED",    "CANCELLING", "COMPLETED", "CONFIGURING", "COMPLETING", "DEADLINE",
    "FAILED",      "NODE_FAIL",    "OUT_OF_ME",  "PENDING",   "PREEMPTED",   "RUNNING",    "RESV_DEL_HOLD",
    "REQUEUE_FED", "REQUEUE_HOLD", "REQUEUED",   "RESIZING",  "REVOKED",     "SIGNALING",  "SPECIAL_EXIT",
    "STAGE_OUT",   "STOPPED",      "SUSPENDED",  "TIMEOUT",   "UNKNOWN",     "IDLE",
};

// Indexes kStateNames by index_of, so the table's order must match the State enum's order.
std::string_view name_of(State s) {
    return kStateNames[index_of(s)];
}

// Exact, case-sensitive linear search. It turns the index found back into a State, which relies on
// the same order, and gives nullopt for names not in the table.
std::optional<State> state_named(std::string_view name) {
    for (std::size_t i = 0; i < kStateCount; ++i) {
        if (kStateNames[i] == name) return static_cast<State>(i);
    }
    return std::nullopt;
}

// Keeps only the letters 'A' to 'Z' and drops everything else, so "CANCELLED by 123" becomes
// "CANCELLED".
std::string normalise_state(std::string_view upperText) {
    std::string out;
    out.reserve(upperText.size());
    for (char c : upperText) {
        if (c >= 'A' && c <= 'Z') out += c;
    }
    return out;
}

// A state may belong to none of the three groups, as REQUEUED and UNKNOWN do. Such a state makes
// is_running, is_failed and is_finished all false.
const std::vector<State> kRunningStates = {
    State::RUNNING,    State::PENDING,  State::CANCELLING, State::CONFIGURING,
    State::COMPLETING, State::RESIZING, State::SIGNALING,
};
const std::vector<State> kFailedStates = {
    State::FAILED,  State::CANCELLED, State::BOOT_FAIL, State::NODE_FAIL, State::DEADLINE,     State::OUT_OF_ME,
    State::TIMEOUT, State::PREEMPTED, State::REVOKED,   State::STOPPED,   State::SPECIAL_EXIT,
};
const std::vector<State> kFinishedStates = {State::COMPLETED, State::IDLE};

namespace {
bool contains(const std::vector<State>& group, State s) {
    for (State member : group) {
        if (member == s) return true;
    }
    return false;
}
}  // namespace

bool is_running(State s) {
    return contains(kRunningStates, s);
}
bool is_failed(State s) {
    return contains(kFailedStates, s);
}
bool is_finished(State s) {
    return contains(kFinishedStates, s);
}

// Checks its rules in order of precedence. All PENDING gives PENDING. Otherwise any running-group
// state gives RUNNING, then any failed state gives FAILED, then all finished gives COMPLETED, and
// anything else gives UNKNOWN. So {PENDING, COMPLETED} gives RUNNING, {FAILED, RUNNING} gives
// RUNNING and {COMPLETED, nullopt} gives UNKNOWN. An empty vector gives PENDING.
State aggregate(const std::vector<std::optional<State>>& states) {
    bool allPending = true, anyRunning = false, anyFailed = false, allFinished = true;
    for (const auto& state : states) {
        allPending = allPending && state == State::PENDING;
        anyRunning = anyRunning || (state && is_running(*state));
        anyFailed = anyFailed || (state && is_failed(*state));
        allFinished = allFinished && state && is_finished(*state);
    }
    if (allPending) return State::PENDING;
    if (anyRunning) return State::RUNNING;
    if (anyFailed) return State::FAILED;
    if (allFinished) return State::COMPLETED;
    return State::UNKNOWN;
}

// ---- Separator ---------------------------------------------------------------------------------------

std::string make_separator() {
    // Builds 32 hex digits from 16 random bytes and puts them between two fixed markers. Each
    // separator is therefore different and unlikely to turn up by chance in command output.
    unsigned char bytes[16];
    std::size_t have = 0;
    // getrandom may return fewer bytes than asked for, so the loop runs until all 16 arrive. EINTR
    // is retried and any other error throws.
    while (have < sizeof bytes) {
        ssize_t got = getrandom(bytes + have, sizeof bytes - have, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("Cannot read random bytes from the operating system");
        }
        have += static_cast<std::size_t>(got);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "====KELTO====";
    // Writes the high nibble and then the low one, so byte 0xA5 becomes "a5".
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    out += "====KELTO====";
    return out;
}

// ---- Command lines -----------------------------------------------------------------------------------

std::string scontrol_command(std::string_view jid) {
    // jid goes in unquoted. submission_command relies on this so that the shell expands "$jobid",
    // and other callers must quote the id themselves.
    std::string out = "scontrol show jobid ";
    out += jid;
    out += " --oneline";
    return out;
}

// An item without '=' is put entirely in double quotes. Otherwise the key is quoted as a shell
// word, and the value loses its quote characters and has its spaces turned into '_'. For example,
// a value of "my 'run'" becomes "my_run".
std::string quote_sbatch_option(std::string_view item) {
    std::string out;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
        out += '"';
        out += shell::escape_double_quoted(item);
        out += '"';
        return out;
    }
    std::string value;
    value.reserve(item.size() - eq);
    for (char c : item.substr(eq + 1)) {
        if (c == '\'' || c == '"') continue;
        value += c == ' ' ? '_' : c;
    }
    out += shell::quote_word(item.substr(0, eq));
    out += "=\"";
    out += shell::escape_double_quoted(value);
    out += '"';
    return out;
}

// Joins the quoted items with single spaces, so an empty list gives "".
std::string sbatch_options_text(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ' ';
        out += quote_sbatch_option(items[i]);
    }
    return out;
}

// Gives "" when there is no slash, keeps a head made only of slashes as it is ("/x" gives "/"),
// and otherwise removes trailing slashes ("/a/b.sh" gives "/a", "a//b" gives "a").
std::string posix_dirname(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    std::string_view head = path.substr(0, slash + 1);
    if (head.find_first_not_of('/') == std::string_view::npos) return std::string(head);  // only slashes
    while (!head.empty() && head.back() == '/') head.remove_suffix(1);
    return std::string(head);
}

// The optional cd runs the job from the script's directory, or from "." when the path has no
// slash. awk takes the fourth field of sbatch's reply, so "Submitted batch job 42" gives 42. An
// empty id exits with status 1 before scontrol runs. options are inserted unquoted, as
// sbatch_options_text returns them.
std::string submission_command(std::string_view options, std::string_view script, bool changeDir) {
    std::string out;
    if (changeDir) {
        std::string dir = posix_dirname(script);
        out += "cd ";
        out += shell::quote_word(dir.empty() ? std::string_view(".") : std::string_view(dir));
        out += " && ";
    }
    out += "jobid=$(sbatch ";
    out += options;
    out += ' ';
    out += shell::quote_word(script);
    out += " | awk '{print $4}'); if [ -z \"$jobid\" ]; then exit 1; fi; ";
    out += scontrol_command("$jobid");
    return out;
}

// Places "; echo SEP;" between commands, so split_on can cut the combined output at the separator.
// Each ';' lets later commands run even after a failure. No separator follows the last command.
std::string join_commands(const std::vector<std::string>& commands, std::string_view separator) {
    std::string glue = "; echo ";
    glue += separator;
    glue += ';';
    std::string out;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (i) out += glue;
        out += commands[i];
    }
    return out;
}

// Outputs four parts in order, with a separator echoed between each pair: the script, the stdout
// file, the stderr file and the scontrol line. The separator itself is inserted unquoted.
std::string update_logs_command(std::string_view script, std::string_view stdoutPath, std::string_view stderrPath,
                                std::string_view jobId, std::string_view separator) {
    std::string out = "cat ";
    out += shell::quote_word(script);
    for (std::string_view path : {stdoutPath, stderrPath}) {
        out += "; echo ";
        out += separator;
        out += "; cat ";
        out += shell::quote_word(path);
    }
    out += "; echo ";
    out += separator;
    out += "; ";
    // The id is quoted here because scontrol_command adds no quoting.
    out += scontrol_command(shell::quote_word(jobId));
    return out;
}

// Prints only the State column, without a header. -X limits the output to the job allocation and
// leaves out its steps.
std::string sacct_command(std::string_view jobId) {
    return "sacct -j " + shell::quote_word(jobId) + " -o 'State' --noheader -X";
}

std::string squeue_command(std::string_view jobId) {
    return "squeue -j " + shell::quote_word(jobId) + " --format='%T' --noheader";
}

std::string scancel_command(std::string_view jobId) {
    return "scancel " + shell::quote_word(jobId);
}

// Cancels all ids in one call by joining them with commas. An empty list gives "scancel " with no
// id.
std::string scancel_all_command(const std::vector<std::string>& jobIds) {
    std::string out = "scancel ";
    for (std::size_t i = 0; i < jobIds.size(); ++i) {
        if (i) out += ',';
        out += shell::quote_word(jobIds[i]);
    }
    return out;
}

// Gives "ARRAY_TASK" when the array id is non-empty and the task id is all digits, so "100" and
// "3" give "100_3". Task ranges such as "1-5", or missing parts, fall back to jobId.
std::string tracking_id(std::string_view jobId, const std::optional<std::string>& arrayJobId,
                        const std::optional<std::string>& arrayTaskId) {
    const auto is_task_number = [](const std::string& text) {
        if (text.empty()) return false;
        for (char c : text) {
            if (c < '0' || c > '9') return false;
        }
        return true;
    };
    if (arrayJobId && !arrayJobId->empty() && arrayTaskId && is_task_number(*arrayTaskId))
        return *arrayJobId + "_" + *arrayTaskId;
    return std::string(jobId);
}

// ---- Output parsing ------------------------------------------------------------------------------------

std::string_view strip_ascii_space(std::string_view text) {
    // Counts as space: ' ', the controls from tab to carriage return, and the bytes 0x1C to 0x1F.
    // All other bytes are kept, including non-ASCII ones.
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// n separators give n+1 pieces, and the pieces point into text. "a|b|" split on "|" gives "a", "b"
// and "". Empty text gives one empty piece.
std::vector<std::string_view> split_on(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    // With an empty separator, start would never advance and the loop would not end.
    if (separator.empty()) throw std::invalid_argument("empty separator");
    // The output separator begins with "====" and scontrol lines are full of "=", so a search that
    // tries a match at every occurrence of the first character is slow here; the C library's memmem
    // is not fooled by that.
    std::size_t start = 0;
    while (start < text.size()) {
        const void* found = ::memmem(text.data() + start, text.size() - start, separator.data(), separator.size());
        if (found == nullptr) break;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// Keeps keys in the order they first appear, each with its last value. If the pairs read are A=1,
// B=2, A=3, the result is (A,3),(B,2). Every key is looked up by a linear scan over the pairs so
// far.
std::vector<std::pair<std::string_view, std::string_view>> parse_scontrol_pairs(std::string_view text) {
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    for_each_scontrol_pair(text, [&](std::string_view key, std::string_view value) {
        for (auto& pair : pairs) {
            if (pair.first == key) {
                pair.second = value;
                return;
            }
        }
        pairs.emplace_back(key, value);
    });
    return pairs;
}

}  // namespace kelto::slurm
