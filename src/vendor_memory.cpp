/*
 * Reads the vendor driver's memory list into an array the caller provides, one entry per context
 * line. Each complete line goes to parse_context, which takes the address, the pages and the
 * process, then looks for a name after further numbers. Lines of another form fail there and use
 * up no entry. The pointer helpers work on a range with an explicit end, so the text needs no
 * terminator.
 */
#include "vendor_memory.h"

#include <cstring>

namespace {

const char* skip_blanks(const char* p, const char* end)
{
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    return p;
}

const char* word_end(const char* p, const char* end)
{
    while (p < end && *p != ' ' && *p != '\t')
        ++p;
    return p;
}

bool all_digits(const char* p, const char* end, uint64_t* value)
{
    uint64_t v = 0;
    if (p == end)
        return false;
    for (; p < end; ++p) {
        // The bound is tested before the multiplication and lies a little under the 64-bit limit,
        // so that v * 10 + 9 cannot wrap.
        if (*p < '0' || *p > '9' || v > UINT64_MAX / 10 - 9)
            return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    *value = v;
    return true;
}

bool hex_digits(const char* p, const char* end, uint64_t* value)
{
    uint64_t v = 0;
    // Sixteen digits fill 64 bits exactly, so the shifts below lose none.
    if (p == end || end - p > 16)
        return false;
    for (; p < end; ++p) {
        char c = *p;
        uint64_t d = c >= '0' && c <= '9' ? static_cast<uint64_t>(c - '0')
                     : c >= 'a' && c <= 'f' ? static_cast<uint64_t>(c - 'a' + 10)
                     : c >= 'A' && c <= 'F' ? static_cast<uint64_t>(c - 'A' + 10)
                                            : 16;
        if (d == 16)
            return false;
        v = v << 4 | d;
    }
    *value = v;
    return true;
}

bool parse_context(const char* p, const char* end, VendorContext* c)
{
    memset(c, 0, sizeof *c);
    p = skip_blanks(p, end);
    const char* w = word_end(p, end);
    // Eight characters are the prefix and one digit; the length test also keeps memcmp inside the
    // word.
    if (w - p < 8 || memcmp(p, "kctx-0x", 7) != 0 || !hex_digits(p + 7, w, &c->id))
        return false;
    uint64_t numbers[2];
    for (uint64_t& n : numbers) {
        p = skip_blanks(w, end);
        w = word_end(p, end);
        if (!all_digits(p, w, &n))
            return false;
    }
    // The pid must be positive and fit the signed field it is cast to.
    if (numbers[1] == 0 || numbers[1] > INT32_MAX)
        return false;
    c->pages = numbers[0];
    c->pid = static_cast<int32_t>(numbers[1]);
    // Further numbers, then the name where this driver's version prints one.
    for (p = skip_blanks(w, end); p < end; p = skip_blanks(w, end)) {
        w = word_end(p, end);
        uint64_t ignored = 0;
        if (!all_digits(p, w, &ignored)) {
            // The first word that is not a number starts the name, which runs to the end of the
            // line and may hold blanks.
            size_t n = static_cast<size_t>(end - p);
            while (n && (p[n - 1] == ' ' || p[n - 1] == '\t'))
                --n;
            // The memset above left the last byte as the terminator, so 16 characters are kept.
            if (n >= sizeof c->comm)
                n = sizeof c->comm - 1;
            memcpy(c->comm, p, n);
            break;
        }
    }
    return true;
}

} // namespace

size_t parse_gpu_memory(const char* text, size_t len, VendorContext* contexts, size_t max)
{
    size_t count = 0;
    const char* end = text + len;
    for (const char* line = text; line < end && count < max;) {
        const char* eol = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        if (!eol)
            break;
        // Parsed in place: `count` moves on only after success, so the next line overwrites what a
        // failed one left.
        VendorContext* c = &contexts[count];
        if (parse_context(line, eol, c)) {
            // An address hidden from this reader prints as zeros, the same
            // for every context: one is told apart by its process and its
            // place among that process's contexts.
            if (c->id == 0) {
                // Two hidden contexts of process 1234 get places 0 and 1. Their ids are the top
                // bit, 1234 shifted left by 20, and the place in the low bits.
                uint64_t place = 0;
                for (size_t i = 0; i < count; ++i)
                    if (contexts[i].pid == c->pid && (contexts[i].id >> 63) != 0)
                        ++place;
                c->id = uint64_t{1} << 63 | static_cast<uint64_t>(c->pid) << 20 | place;
            }
            ++count;
        }
        line = eol + 1;
    }
    return count;
}
