/*
 * Parsers over a pointer and a length, which never rely on a terminating zero. The small helpers
 * take a cursor and an end, and the public functions chain them: skip blanks, take a number, then
 * demand that nothing but a known unit follows. parse_fdinfo cuts its text into lines and hands
 * each value to parse_ns or parse_memory_value, adding up what they return. One bad value marks
 * the whole text garbled, though the lines after it are still read.
 */
#include "fdinfo_text.h"

#include <cstring>

namespace {

// Sets *plen even when the prefix does not match; parse_fdinfo uses it to find where the engine's
// name starts.
bool starts_with(const char* text, size_t len, const char* prefix, size_t* plen)
{
    size_t n = strlen(prefix);
    *plen = n;
    return len >= n && memcmp(text, prefix, n) == 0;
}

const char* skip_blanks(const char* p, const char* end)
{
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    return p;
}

// Digits only, no overflow past 2^64 - 1; `p` moves past them.
bool take_number(const char** p, const char* end, uint64_t* value)
{
    const char* q = *p;
    uint64_t v = 0;
    if (q == end || *q < '0' || *q > '9')
        return false;
    for (; q < end && *q >= '0' && *q <= '9'; ++q) {
        uint64_t digit = static_cast<uint64_t>(*q - '0');
        // Tested before multiplying, so v never wraps. With v at 1844674407370955161 a next digit
        // of 5 gives exactly 2^64 - 1 and is taken, while 6 is refused.
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    *p = q;
    return true;
}

// True when only `word` is left, blanks around it aside: "KiB" passes, "KiBs" does not.
bool rest_is(const char* p, const char* end, const char* word)
{
    p = skip_blanks(p, end);
    size_t n = strlen(word);
    if (static_cast<size_t>(end - p) < n || memcmp(p, word, n) != 0)
        return false;
    return skip_blanks(p + n, end) == end;
}

// "N ns" as the engines print it; a bare number is taken too.
bool parse_ns(const char* p, const char* end, uint64_t* ns)
{
    p = skip_blanks(p, end);
    if (!take_number(&p, end, ns))
        return false;
    return skip_blanks(p, end) == end || rest_is(p, end, "ns");
}

} // namespace

bool parse_memory_value(const char* text, size_t len, uint64_t* bytes)
{
    const char* end = text + len;
    const char* p = skip_blanks(text, end);
    uint64_t v = 0;
    if (!take_number(&p, end, &v))
        return false;
    uint32_t shift = 0;
    if (skip_blanks(p, end) == end)
        shift = 0;
    else if (rest_is(p, end, "KiB"))
        shift = 10;
    else if (rest_is(p, end, "MiB"))
        shift = 20;
    else if (rest_is(p, end, "GiB"))
        shift = 30;
    else
        return false;
    // Refuses a value whose top bits the shift would push out. "4 KiB" gives 4 << 10 = 4096.
    if (shift && v > (UINT64_MAX >> shift))
        return false;
    *bytes = v << shift;
    return true;
}

FdInfoStatus parse_fdinfo(const char* text, size_t len, FdInfo* info)
{
    memset(info, 0, sizeof *info);
    // The final newline also guarantees that the memchr for each line's end below finds one, so
    // eol is never null.
    if (len == 0 || text[len - 1] != '\n')
        return FdInfoGarbled;
    bool drm = false, has_id = false, garbled = false;
    const char* end = text + len;
    for (const char* line = text; line < end;) {
        const char* eol = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        size_t n = static_cast<size_t>(eol - line);
        const char* colon = static_cast<const char*>(memchr(line, ':', n));
        const char* value = colon ? colon + 1 : eol;
        size_t k = 0;
        if (!colon) {
            // Not a key at all: nothing the kernel prints.
        } else if (starts_with(line, n, "drm-driver:", &k)) {
            drm = true;
            const char* v = skip_blanks(value, eol);
            size_t vlen = static_cast<size_t>(eol - v);
            while (vlen && (v[vlen - 1] == ' ' || v[vlen - 1] == '\t'))
                --vlen;
            // A longer driver name is cut to 15 bytes, leaving room for the terminator.
            if (vlen >= sizeof info->driver)
                vlen = sizeof info->driver - 1;
            memcpy(info->driver, v, vlen);
            info->driver[vlen] = '\0';
        } else if (starts_with(line, n, "drm-client-id:", &k)) {
            drm = true;
            const char* v = skip_blanks(value, eol);
            // The id must fill the whole value: "12x" is garbled, not client 12.
            has_id = take_number(&v, eol, &info->client_id) && skip_blanks(v, eol) == eol;
            garbled = garbled || !has_id;
        } else if (starts_with(line, n, "drm-engine-capacity-", &k)) {
            // How many engines of that kind: not a time.
        } else if (starts_with(line, n, "drm-engine-", &k)) {
            drm = true;
            uint64_t ns = 0;
            if (!parse_ns(value, eol, &ns)) {
                garbled = true;
            } else {
                if (info->engines < MaxFdInfoEngines) {
                    // The prefix holds no colon, so the line's first one lies at or after k and
                    // the length cannot go below zero. "drm-engine-fragment:" leaves "fragment".
                    size_t name_len = static_cast<size_t>(colon - line) - k;
                    if (name_len >= EngineNameCapacity)
                        name_len = EngineNameCapacity - 1;
                    memcpy(info->engine_name[info->engines], line + k, name_len);
                    info->engine_name[info->engines][name_len] = '\0';
                    info->engine_ns[info->engines] = ns;
                    ++info->engines;
                }
                // Outside the check on the array's room: an engine beyond MaxFdInfoEngines loses
                // its own entry, but its time still counts in the sum.
                info->busy_ns += ns;
            }
        } else if (starts_with(line, n, "drm-resident-", &k) || starts_with(line, n, "panthor-resident-memory:", &k)) {
            drm = true;
            uint64_t bytes = 0;
            if (!parse_memory_value(value, static_cast<size_t>(eol - value), &bytes)) {
                garbled = true;
            } else {
                info->resident_known = true;
                info->resident_bytes += bytes;
            }
        } else if (starts_with(line, n, "drm-", &k)) {
            // Other DRM keys are not read, but they show the file is a DRM one: without a client
            // id it then comes out garbled rather than not DRM.
            drm = true;
        }
        line = eol + 1;
    }
    if (!drm)
        return FdInfoNotDrm;
    return garbled || !has_id ? FdInfoGarbled : FdInfoClient;
}

size_t parse_drm_clients(const char* text, size_t len, int32_t* pids, size_t max)
{
    // A task's name is 15 bytes at most: the pid always starts past column 20.
    constexpr size_t CommandColumns = 20;
    size_t count = 0;
    const char* end = text + len;
    const char* line = static_cast<const char*>(memchr(text, '\n', len)); // past the header
    // `line` rests on the newline before the next row, and the increment steps over it; a text
    // with no newline at all leaves it null and yields no pids.
    while (line && ++line < end && count < max) {
        const char* eol = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        if (!eol)
            break; // cut short
        uint64_t pid = 0;
        const char* p = line + CommandColumns;
        if (p < eol) {
            p = skip_blanks(p, eol);
            // The space after the digits shows the number is a whole column. Rows that fail are
            // passed over, and a pid with several open files is returned once for each.
            if (take_number(&p, eol, &pid) && p < eol && *p == ' ' && pid > 0 && pid <= INT32_MAX)
                pids[count++] = static_cast<int32_t>(pid);
        }
        line = eol;
    }
    return count;
}
