// Quoting of shell words for commands run on remotes.
#include "surface/shell_words.hpp"

namespace kelto::shell {

namespace {

constexpr bool is_plain_char(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '_':
        case '.':
        case '/':
        case ':':
        case '=':
        case ',':
        case '@':
        case '%':
        case '+':
        case '~':
        case '-': return true;
        default: return false;
    }
}

}  // namespace

// The empty word is never plain, so quote_word writes it as '' and it still stays one argument to
// the shell.
bool is_plain_word(std::string_view word) {
    if (word.empty()) return false;
    for (unsigned char c : word) {
        if (!is_plain_char(c)) return false;
    }
    return true;
}

std::string quote_word(std::string_view word) {
    // A plain word is returned unchanged, with no quotes.
    if (is_plain_word(word)) return std::string(word);
    std::string out;
    // The reserve covers only the two enclosing quotes; each embedded quote adds four more
    // characters.
    out.reserve(word.size() + 2);
    out += '\'';
    for (char c : word) {
        if (c == '\'') {
            // Each ' ends the single-quoted run, adds a double-quoted ', and opens a new run: it's
            // becomes 'it'"'"'s'.
            out += "'\"'\"'";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string escape_double_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Only these four characters get a backslash; every other byte, newline included, is
        // copied as it is: a"b$c becomes a\"b\$c.
        if (c == '\\' || c == '$' || c == '`' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace kelto::shell
