// Text built in a fixed buffer, piece by printf piece.
#pragma once

#include <cstddef>

struct TextBuffer {
    char* out;
    size_t size;
    size_t len;
    // A piece did not fit: it was cut at the buffer's end, and nothing more
    // is added. Texts that must be whole are given up on seeing it.
    bool full;
};

// Appends; the text stays terminated whatever was cut.
[[gnu::format(printf, 2, 3)]] void put(TextBuffer* t, const char* format, ...);

// A text from outside (sysfs, a task's name) for a terminal: each byte
// outside printable ASCII as '?', so that it stays on its line and can
// move no cursor.
void put_printable(TextBuffer* t, const char* text);
