#include "prom_label.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr char Replacement[] = "\xEF\xBF\xBD";

// The length of the UTF-8 sequence at `p` when it is whole and well formed
// (Unicode's table of well-formed byte sequences); else 0, with `bad` the
// bytes of its maximal subpart: the lead and the continuation bytes that
// still fitted, at least one.
size_t measure_sequence(const unsigned char* p, size_t* bad)
{
    unsigned char c = p[0];
    size_t len = 0;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            low = 0xA0; // overlong below
        else if (c == 0xED)
            high = 0x9F; // surrogates above
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            low = 0x90; // overlong below
        else if (c == 0xF4)
            high = 0x8F; // past U+10FFFF above
    } else {
        *bad = 1; // a continuation byte alone, C0, C1 or F5 to FF
        return 0;
    }
    for (size_t i = 1; i < len; ++i) {
        unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
        // A terminator is never a continuation byte: the text ends here.
        if (p[i] < lo || p[i] > hi) {
            *bad = i;
            return 0;
        }
    }
    return len;
}

} // namespace

bool escape_label_value(const char* text, char* out, size_t size)
{
    if (size == 0)
        return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t len = 0;
    while (*p) {
        const char* piece = reinterpret_cast<const char*>(p);
        size_t piece_len = 1, used = 1;
        char escaped[2] = {'\\', static_cast<char>(*p == '\n' ? 'n' : *p)};
        if (*p == '\\' || *p == '"' || *p == '\n') {
            piece = escaped;
            piece_len = 2;
        } else if (*p >= 0x80) {
            size_t bad = 0;
            piece_len = used = measure_sequence(p, &bad);
            if (piece_len == 0) {
                piece = Replacement;
                piece_len = sizeof Replacement - 1;
                used = bad;
            }
        }
        if (len + piece_len >= size) {
            out[0] = '\0';
            return false;
        }
        memcpy(out + len, piece, piece_len);
        len += piece_len;
        p += used;
    }
    out[len] = '\0';
    return true;
}
