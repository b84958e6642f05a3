// Making outside text inert in a shell command line.
//
// A word that only holds characters with no meaning to the shell (letters, digits and _ . / : = , @ % + ~ -)
// is written as it is, so ordinary paths and job ids keep their plain form; any other word, the empty one
// included, is single-quoted POSIX-style, each ' inside written as '"'"'.
#pragma once

#include <string>
#include <string_view>

namespace kelto::shell {

// True when `word` is non-empty and every character is in [A-Za-z0-9_./:=,@%+~-].
bool is_plain_word(std::string_view word);

// The word itself when it is plain, otherwise the word single-quoted.
std::string quote_word(std::string_view word);

// `text` with \ $ ` and " escaped by a backslash, for use between double quotes.
std::string escape_double_quoted(std::string_view text);

}  // namespace kelto::shell
