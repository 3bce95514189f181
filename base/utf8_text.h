// Strings that travel over D-Bus must be valid UTF-8: libdbus aborts the
// whole process on one that is not.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstring>

#include <string>

namespace qv {

// The text with every byte that is not part of valid UTF-8 written as \xNN,
// so that the result itself is valid UTF-8 and shows the bad bytes.
std::string escape_invalid_utf8(const char *text);

// At most this many bytes of a text that a peer sent (an error message, a
// bus name, a path) go into one log line.
constexpr size_t kLogTextBytes = 200;

// A peer's text as a log line quotes it: escaped as above and cut to
// kLogTextBytes at a character boundary; a cut text ends in
// "... (N bytes)", N the length of the whole text.
std::string log_text(const char *text);

// Whether length bytes of text are valid UTF-8. ASCII, which nearly every
// table is, goes a word at a time.
bool is_valid_utf8(const char *text, size_t length);

// A key that check_table_utf8 looks up on its walk, saving the table a
// hashing of it.
struct KeyLookup {
    explicit KeyLookup(const char *k) : key(k), key_length(strlen(k)) {}
    const char *key;
    size_t key_length;
    bool found = false;
    const char *value = nullptr;
};

// Checks a string-to-string table; on the first key or value that is not
// valid UTF-8 sets error (action error domain, code) naming the key and
// returns false. With lookup, tells whether its key is in the table, and
// its value.
bool check_table_utf8(GHashTable *table, gint code, GError **error,
                      KeyLookup *lookup = nullptr);

// Checks one named string (for instance "buffer type").
bool check_string_utf8(const char *what, const char *text, gint code, GError **error);

} // namespace qv
