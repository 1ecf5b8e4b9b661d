/*
 * Appends printf pieces to a caller's buffer and keeps it terminated. After a cut, `full` stays
 * set and later pieces are dropped, so a text never resumes past a gap.
 */
#include "text_buffer.h"

#include <cstdarg>
#include <cstdio>

void put(TextBuffer* t, const char* format, ...)
{
    if (t->full || t->len + 1 >= t->size) {
        t->full = true;
        return;
    }
    va_list args;
    va_start(args, format);
    int n = vsnprintf(t->out + t->len, t->size - t->len, format, args);
    va_end(args);
    // One byte is the terminator's: with size 8 and len 5, two bytes fit, and a piece of three is
    // cut to two and sets `full`.
    size_t room = t->size - t->len - 1;
    if (n < 0 || static_cast<size_t>(n) > room) {
        // vsnprintf wrote what fitted, terminated.
        t->len += n < 0 ? 0 : room;
        t->out[t->len] = '\0';
        t->full = true;
        return;
    }
    t->len += static_cast<size_t>(n);
}

void put_printable(TextBuffer* t, const char* text)
{
    for (const char* p = text; *p && !t->full; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        put(t, "%c", c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
}
