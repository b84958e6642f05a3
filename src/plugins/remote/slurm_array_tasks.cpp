// Array task expressions ("0-29%16", "1,3-5") expanded into task numbers, read like Python's own
// integer literals and bounded so that no expression can exhaust memory.
#include "remote/slurm_text.hpp"

#include <cstdint>
#include <limits>

namespace kelto::slurm {

namespace {

// 128-bit integers (a GCC and Clang extension, hence __extension__) hold a number being read and the size
// of a range without overflow.
__extension__ typedef __int128 Wide;
__extension__ typedef unsigned __int128 UnsignedWide;

struct CodePoint {
    char32_t value;
    std::size_t length;
};

// One code point of UTF-8 text (lone surrogates, as written by an encoder that lets them pass, decode
// like any other three-byte sequence); a byte that starts no valid sequence reads as itself.
CodePoint decode_at(std::string_view text, std::size_t at) {
    // Reading through a lambda keeps each byte as unsigned, so the comparisons against 0x80, 0xC0
    // and up work on values 0 to 255.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A continuation byte in lead position, or a sequence cut short by the end of the text, reads
    // as one byte, so a scan always moves forward.
    if (length == 1 || at + length > text.size()) return {lead, 1};
    // The mask keeps the lead's payload bits: for "é" (C3 A9) the length is 2, 0x7F >> 2 is 0x1F,
    // and 0xC3 & 0x1F gives 0x03; the loop then makes (0x03 << 6) | 0x29 = 0xE9.
    char32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80) return {lead, 1};
        value = (value << 6) | (next & 0x3F);
    }
    return {value, length};
}

// Used when no classifier is given: every non-ASCII code point then counts as neither space nor
// digit.
int classify_default(char32_t) {
    return kCodePointOther;
}

class NumberReader {
public:
    explicit NumberReader(CodePointClass classify) : classify_(classify ? classify : classify_default) {}

    // White space that str.strip() removes: ASCII \t \n \v \f \r, \x1c to \x1f and space, and
    // non-ASCII white space.
    bool strip_space(std::string_view text, std::size_t at, std::size_t& length) const {
        const CodePoint cp = decode_at(text, at);
        length = cp.length;
        if (cp.value < 0x80) return (cp.value >= 9 && cp.value <= 13) || (cp.value >= 28 && cp.value <= 32);
        return classify_(cp.value) == kCodePointSpace;
    }

    // Returns the span from the first non-space code point to the end of the last one; text made
    // only of white space gives an empty view, which the caller skips.
    std::string_view strip(std::string_view text) const {
        std::size_t at = 0, first = std::string_view::npos, lastEnd = 0, length = 0;
        while (at < text.size()) {
            if (!strip_space(text, at, length)) {
                if (first == std::string_view::npos) first = at;
                lastEnd = at + length;
            }
            at += length;
        }
        if (first == std::string_view::npos) return {};
        return text.substr(first, lastEnd - first);
    }

    // A decimal integer literal as int() reads it: white space (ASCII \t \n \v \f \r and space, or
    // non-ASCII white space) around an optional sign and digits with single "_" between digits.
    std::int64_t read(std::string_view piece) const {
        std::size_t at = 0;
        // Declared to return int64 so that `return fail(...)` fits the function's type, though it
        // always throws.
        const auto fail = [&](TaskIdError::Kind kind, const char* what) -> std::int64_t {
            throw TaskIdError(kind, std::string(piece), what);
        };
        // ASCII '0' to '9', or a non-ASCII code point that the classifier maps to 0 to 9; -1 for
        // anything else.
        const auto digit_at = [&](std::size_t i, std::size_t& length) -> int {
            const CodePoint cp = decode_at(piece, i);
            length = cp.length;
            if (cp.value < 0x80) return cp.value >= '0' && cp.value <= '9' ? static_cast<int>(cp.value - '0') : -1;
            const int kind = classify_(cp.value);
            return kind >= 0 && kind <= 9 ? kind : -1;
        };
        const auto int_space_at = [&](std::size_t i, std::size_t& length) -> bool {
            const CodePoint cp = decode_at(piece, i);
            length = cp.length;
            // Narrower than strip_space: \x1c to \x1f are not accepted here, so in "1-\x1c2" the
            // second number "\x1c2" has no digit and fails as InvalidNumber.
            if (cp.value < 0x80) return (cp.value >= 9 && cp.value <= 13) || cp.value == 32;
            return classify_(cp.value) == kCodePointSpace;
        };
        std::size_t length = 0;
        while (at < piece.size() && int_space_at(at, length)) at += length;
        bool negative = false;
        // At most one sign is taken; "+-3" then meets '-' as a non-digit and fails.
        if (at < piece.size() && (piece[at] == '+' || piece[at] == '-')) {
            negative = piece[at] == '-';
            ++at;
        }
        UnsignedWide magnitude = 0;
        bool overflow = false, haveDigit = false;
        while (at < piece.size()) {
            const int d = digit_at(at, length);
            if (d >= 0) {
                at += length;
                haveDigit = true;
                if (!overflow) {
                    magnitude = magnitude * 10 + static_cast<unsigned>(d);
                    // The flag is set once the value passes 2^63, the largest magnitude any result
                    // can have; later digits are still consumed but not added, so no digit string
                    // is long enough to overflow the 128-bit value.
                    overflow = magnitude > static_cast<UnsignedWide>(std::numeric_limits<std::int64_t>::max()) + 1;
                }
                continue;
            }
            // An underscore is skipped only after a digit and right before one: "1_000" reads as
            // 1000, while "1__0", "1_" and "_1" stop here and fail on the leftover text.
            if (piece[at] == '_' && haveDigit) {
                std::size_t nextLength = 0;
                if (at + 1 < piece.size() && digit_at(at + 1, nextLength) >= 0) {
                    ++at;
                    continue;
                }
            }
            break;
        }
        while (at < piece.size() && int_space_at(at, length)) at += length;
        if (!haveDigit || at != piece.size()) return fail(TaskIdError::Kind::InvalidNumber, "invalid number");
        const auto limit = static_cast<UnsignedWide>(std::numeric_limits<std::int64_t>::max());
        // 2^63 is allowed only with a minus sign, giving INT64_MIN; "9223372036854775808" alone is
        // OutOfRange.
        if (overflow || magnitude > limit + (negative ? 1 : 0))
            return fail(TaskIdError::Kind::OutOfRange, "task number out of range");
        if (negative)
            return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                          : -static_cast<std::int64_t>(magnitude);
        return static_cast<std::int64_t>(magnitude);
    }

private:
    CodePointClass classify_;
};

}  // namespace

std::vector<TaskRun> expand_array_task_runs(std::string_view expression, CodePointClass classify) {
    const NumberReader reader(classify);
    // Everything from the first '%' on, the throttle such as "%16", is dropped before splitting.
    std::string_view body = expression.substr(0, expression.find('%'));
    std::vector<TaskRun> out;
    std::size_t total = 0;
    const auto too_many = [&]() {
        throw TaskIdError(TaskIdError::Kind::TooManyTasks, std::string(expression),
                          "array task expression expands to too many tasks");
    };
    for (std::string_view raw : split_on(body, ",")) {
        const std::string_view piece = reader.strip(raw);
        // Empty or all-space pieces, as in "1,,3" or a trailing comma, are skipped, not rejected.
        if (piece.empty()) continue;
        // Only the first '-' splits a range, so a negative single number such as "-3" gives an
        // empty first half and fails as InvalidNumber.
        const std::size_t dash = piece.find('-');
        if (dash == std::string_view::npos) {
            if (++total > kMaxArrayTasks) too_many();
            const std::int64_t number = reader.read(piece);
            out.push_back({number, number});
            continue;
        }
        const std::string_view first = piece.substr(0, dash);
        std::string_view rest = piece.substr(dash + 1);
        // Text after a second '-' is ignored: "1-3-5" is the run 1 to 3.
        const std::string_view second = rest.substr(0, rest.find('-'));
        const std::int64_t start = reader.read(first);
        const std::int64_t end = reader.read(second);
        // A descending range such as "5-3" adds nothing and raises nothing.
        if (start > end) continue;
        // Computed in 128 bits because end - start + 1 can exceed int64: INT64_MIN to INT64_MAX
        // counts 2^64 tasks.
        const auto count = static_cast<UnsignedWide>(static_cast<Wide>(end) - start + 1);
        // Compared against the room that is left rather than total + count, so the sum cannot
        // wrap; total never exceeds kMaxArrayTasks, so the subtraction cannot underflow.
        if (count > kMaxArrayTasks - total) too_many();
        total += static_cast<std::size_t>(count);
        out.push_back({start, end});
    }
    return out;
}

std::vector<std::int64_t> expand_array_task_ids(std::string_view expression, CodePointClass classify) {
    std::vector<std::int64_t> out;
    for (const TaskRun& run : expand_array_task_runs(expression, classify)) {
        // The loop stops on n == run.last instead of testing n <= last, so a run ending at
        // INT64_MAX never increments past the maximum.
        for (std::int64_t n = run.first;; ++n) {
            out.push_back(n);
            if (n == run.last) break;
        }
    }
    return out;
}

}  // namespace kelto::slurm
