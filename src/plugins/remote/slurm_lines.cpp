// Slurm answers that hold one line per job or array task: their lines, the line of one job, the states they
// report, an array's whole task expression, and the texts that say the controller could not be reached.
#include "remote/slurm_text.hpp"

#include <algorithm>
#include <cstring>

namespace kelto::slurm {

// ---- Array jobs reported task by task ------------------------------------------------------------------

std::string task_expression_of(const std::vector<std::int64_t>& ascending) {
    // Joins the numbers into comma-separated runs, so {1,2,3,7,9,10} becomes "1-3,7,9-10" and an
    // empty vector gives "". The input must already be ascending and free of duplicates: {3,3,4}
    // would come out as "3,3-4".
    std::string out;
    // Each pass writes one run and then jumps i past it, so i moves forward by at least one every
    // time.
    for (std::size_t i = 0; i < ascending.size();) {
        std::size_t last = i;
        while (last + 1 < ascending.size() && ascending[last + 1] == ascending[last] + 1) ++last;
        if (!out.empty()) out += ',';
        out += std::to_string(ascending[i]);
        // A run of one number is written alone, with no "-".
        if (last > i) {
            out += '-';
            out += std::to_string(ascending[last]);
        }
        i = last + 1;
    }
    return out;
}

namespace {

// The identifying fields of one scontrol line (the last value of each, as the record keeps).
struct ArrayLine {
    std::string_view jobId;
    std::string_view arrayJobId;
    // Optional so that a line without ArrayTaskId stays apart from one whose value is empty;
    // whole_array_of turns both down.
    std::optional<std::string_view> taskIds;
};

// A key met twice overwrites its earlier value, so the last value wins. Keys other than the three
// kept are ignored.
ArrayLine array_fields_of(std::string_view line) {
    ArrayLine fields;
    for_each_scontrol_pair(line, [&](std::string_view key, std::string_view value) {
        if (key == "JobId")
            fields.jobId = value;
        else if (key == "ArrayJobId")
            fields.arrayJobId = value;
        else if (key == "ArrayTaskId")
            fields.taskIds = value;
    });
    return fields;
}

}  // namespace

// Gives a result only when there are at least two lines and each one has an ArrayJobId and a
// non-empty ArrayTaskId. All lines must share the first line's ArrayJobId, and each task id must
// expand to numbers that are not negative. Any other answer gives nullopt, so the caller can
// handle it as something other than one array.
std::optional<WholeArray> whole_array_of(std::string_view text) {
    const std::vector<std::string_view> lines = non_empty_lines(text);
    // A single line is not treated as an array reported task by task.
    if (lines.size() < 2) return std::nullopt;

    std::string_view arrayJobId;
    std::optional<std::string_view> ownLine;
    std::string_view throttle;  // "%N" of a throttled array, kept on the whole
    std::vector<std::int64_t> tasks;
    for (std::string_view line : lines) {
        const ArrayLine fields = array_fields_of(line);
        if (fields.arrayJobId.empty() || !fields.taskIds || fields.taskIds->empty()) return std::nullopt;
        if (arrayJobId.empty()) arrayJobId = fields.arrayJobId;
        if (fields.arrayJobId != arrayJobId) return std::nullopt;
        // The array's own line is the one whose JobId equals the ArrayJobId. If there is none, the
        // first line stands for the array.
        if (!ownLine && fields.jobId == arrayJobId) ownLine = line;
        // Only the first throttle found is kept, as everything from its '%' onward. Throttles on
        // later lines are ignored.
        if (throttle.empty()) {
            const std::size_t percent = fields.taskIds->find('%');
            if (percent != std::string_view::npos) throttle = fields.taskIds->substr(percent);
        }
        // A task id that cannot be expanded throws TaskIdError. That turns the whole answer into
        // nullopt rather than a partial array.
        try {
            for (std::int64_t task : expand_array_task_ids(*fields.taskIds)) {
                if (task < 0) return std::nullopt;
                tasks.push_back(task);
            }
        } catch (const TaskIdError&) {
            return std::nullopt;
        }
        // The size is checked after each line, so the limit is enforced while lines are still
        // being read. The count holds duplicates, because they are removed only later.
        if (tasks.size() > kMaxArrayTasks) return std::nullopt;
    }
    // Lines can repeat or overlap tasks and come in any order. Sorting and removing duplicates
    // meets task_expression_of's precondition.
    std::sort(tasks.begin(), tasks.end());
    tasks.erase(std::unique(tasks.begin(), tasks.end()), tasks.end());
    // For example, tasks 1,2,3 and 4 with a "%2" throttle give "1-4%2".
    return WholeArray{ownLine.value_or(lines.front()), task_expression_of(tasks) + std::string(throttle)};
}

// ---- Answers of several lines ------------------------------------------------------------------------

std::vector<std::string_view> non_empty_lines(std::string_view text) {
    // Splits on "\n" and strips each piece, which also drops the "\r" of CRLF endings, then skips
    // blank pieces. The views point into text, so text must outlive the result.
    std::vector<std::string_view> lines;
    for (std::string_view line : split_on(text, "\n")) {
        line = strip_ascii_space(line);
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Finds the first line whose last JobId equals jobId. If none matches, it falls back to the first
// line, or to an empty view when there are no lines.
std::string_view line_of_job(const std::vector<std::string_view>& lines, std::string_view jobId) {
    for (std::string_view line : lines) {
        if (array_fields_of(line).jobId == jobId) return line;
    }
    return lines.empty() ? std::string_view() : lines.front();
}

// Gives the last JobState value on the line, or nullopt when the key is missing.
std::optional<std::string_view> job_state_of(std::string_view line) {
    std::optional<std::string_view> state;
    for_each_scontrol_pair(line, [&](std::string_view key, std::string_view value) {
        if (key == "JobState") state = value;
    });
    return state;
}

bool is_single_task_number(std::string_view taskIds) {
    // True only for one or more ASCII digits: "12" passes, while "1-3", "3%2" and "" fail.
    return !taskIds.empty() && std::all_of(taskIds.begin(), taskIds.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only ASCII letters in text are folded to lower case. The needle is compared as given, so it must
// already be lower case. An empty needle always matches.
bool contains_ignoring_case(std::string_view text, std::string_view lowerNeedle) {
    if (lowerNeedle.empty()) return true;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const auto matches_at = [&](std::size_t at) {
        // Stops a candidate too close to the end from reading past text.
        if (text.size() - at < lowerNeedle.size()) return false;
        // Starts at 1 because memchr has already matched the first character.
        for (std::size_t i = 1; i < lowerNeedle.size(); ++i) {
            if (lower(text[at + i]) != lowerNeedle[i]) return false;
        }
        return true;
    };
    // Only the places that hold the needle's first letter, in either case, are tried; memchr finds them.
    const char first = lowerNeedle.front();
    const char upperFirst = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    // Runs a lower-case pass and then an upper-case pass for the first letter.
    for (const char c : {first, upperFirst}) {
        std::size_t from = 0;
        while (from < text.size()) {
            const void* hit = std::memchr(text.data() + from, c, text.size() - from);
            if (hit == nullptr) break;
            const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
            if (matches_at(at)) return true;
            from = at + 1;
        }
        // When the first character has no upper-case form, the second pass would only repeat the
        // first.
        if (upperFirst == first) break;
    }
    return false;
}

// True if either controller error message appears anywhere in text, in any letter case.
bool says_controller_unreachable(std::string_view text) {
    return contains_ignoring_case(text, "unable to contact slurm controller") ||
           contains_ignoring_case(text, "socket timed out");
}

}  // namespace kelto::slurm
