#include "node_text.h"

#include <cstring>

namespace {

// The C locale's isspace, without the call through the locale table.
constexpr bool is_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

inline const unsigned char* skip_space(const unsigned char* s)
{
    while (is_space(*s))
        ++s;
    return s;
}

template <unsigned Base> inline unsigned digit_value(unsigned char c)
{
    unsigned d = static_cast<unsigned>(c - '0');
    if (Base == 16 && d > 9) {
        unsigned lower = static_cast<unsigned>((c | 0x20) - 'a');
        d = lower < 6 ? lower + 10 : 99;
    }
    return d;
}

// One "%u" or "%x" conversion at s, which already points past leading white
// space. Follows glibc: an optional sign; for base 16 a "0x" whose "x" is
// consumed even when no digit follows; then strtoul on the digits, which
// saturates on overflow and negates in unsigned arithmetic. Returns the
// position after the number, or nullptr when there is no digit.
template <unsigned Base> const unsigned char* scan_number(const unsigned char* s, uint32_t* out)
{
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        ++s;
    }
    bool any_digit = false;
    if (Base == 16 && s[0] == '0' && (s[1] | 0x20) == 'x') {
        any_digit = true;
        s += 2;
    }
    uint64_t value = 0;
    bool overflow = false;
    for (unsigned d; (d = digit_value<Base>(*s)) < Base; ++s) {
        any_digit = true;
        overflow |= __builtin_mul_overflow(value, uint64_t{Base}, &value);
        overflow |= __builtin_add_overflow(value, uint64_t{d}, &value);
    }
    if (!any_digit)
        return nullptr;
    if (overflow)
        value = UINT64_MAX;
    else if (negative)
        value = 0 - value;
    *out = static_cast<uint32_t>(value);
    return s;
}

// A pattern known at compile time: the matcher below unrolls it into one
// compare per literal character, which is what makes a tick cheap.
template <size_t N> struct Pattern {
    char text[N];
    consteval Pattern(const char (&s)[N])
    {
        for (size_t i = 0; i < N; ++i)
            text[i] = s[i];
    }
};

template <Pattern P, size_t I> consteval size_t after_space()
{
    size_t i = I;
    while (is_space(static_cast<unsigned char>(P.text[i])))
        ++i;
    return i;
}

// Matches the pattern from index I on; Stored values are already stored.
// The terminator never equals a literal, so the end of the text is a
// mismatch like any other.
template <Pattern P, size_t I, int Stored>
[[gnu::always_inline]] inline int match_from(const unsigned char* s, uint32_t* const values[])
{
    constexpr char c = P.text[I];
    if constexpr (c == '\0') {
        return Stored;
    } else if constexpr (is_space(static_cast<unsigned char>(c))) {
        return match_from<P, after_space<P, I>(), Stored>(skip_space(s), values);
    } else if constexpr (c == '%') {
        static_assert(P.text[I + 1] == 'u' || P.text[I + 1] == 'x', "only %u and %x are supported");
        constexpr unsigned base = P.text[I + 1] == 'u' ? 10 : 16;
        s = scan_number<base>(skip_space(s), values[Stored]);
        if (!s)
            return Stored;
        return match_from<P, I + 2, Stored + 1>(s, values);
    } else {
        if (*s != static_cast<unsigned char>(c))
            return Stored;
        return match_from<P, I + 1, Stored>(s + 1, values);
    }
}

template <Pattern P> int match(const char* text, uint32_t* const values[])
{
    return match_from<P, 0, 0>(reinterpret_cast<const unsigned char*>(text), values);
}

} // namespace

int match_util(const char* text, uint32_t* busy_time, uint32_t* idle_time)
{
    uint32_t* const values[] = {busy_time, idle_time};
    return match<UtilPattern>(text, values);
}

int match_freq(const char* text, uint32_t* freq)
{
    return match<FreqPattern>(text, &freq);
}

int match_core_masks(const char* text, uint32_t masks[4])
{
    uint32_t* const values[] = {&masks[0], &masks[1], &masks[2], &masks[3]};
    return match<CorePattern>(text, values);
}

int32_t parse_top_freq(const char* text)
{
    int32_t top = 0;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    while (*s) {
        // strtol(s, &end, 10) on a 64-bit long: saturating at the long's
        // limits, and leaving the cursor alone when there is no digit.
        const unsigned char* q = s;
        while (is_space(*q))
            ++q;
        bool negative = false;
        if (*q == '+' || *q == '-') {
            negative = *q == '-';
            ++q;
        }
        uint64_t magnitude = 0;
        bool overflow = false;
        const unsigned char* digits = q;
        const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
        while (*q >= '0' && *q <= '9') {
            unsigned d = *q - '0';
            if (magnitude > (limit - d) / 10)
                overflow = true;
            else
                magnitude = magnitude * 10 + d;
            ++q;
        }
        int64_t value = 0;
        if (q != digits) {
            if (overflow)
                magnitude = limit;
            value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
            s = q;
        }
        int32_t low = static_cast<int32_t>(static_cast<uint32_t>(value));
        if (low > top)
            top = low;
        if (*s)
            ++s;
    }
    return top;
}

void end_saved_text(char* buf, long n)
{
    if (n > 0)
        buf[n - 1] = '\0';
    else
        buf[0] = '\0';
}

uint32_t parse_frequency_list(const char* text, uint64_t* hz, uint32_t max)
{
    uint32_t n = 0;
    const char* p = text;
    while (n < max) {
        while (*p == ' ' || *p == '\t' || *p == '\n')
            ++p;
        if (*p < '0' || *p > '9')
            break;
        uint64_t v = 0;
        bool fits = true;
        for (; *p >= '0' && *p <= '9'; ++p) {
            fits = fits && v <= (UINT64_MAX - 9) / 10;
            v = v * 10 + static_cast<uint64_t>(*p - '0');
        }
        // A word that is not wholly a number ends the list.
        if (!fits || (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n'))
            break;
        bool known = false;
        for (uint32_t i = 0; i < n; ++i)
            known = known || hz[i] == v;
        if (!known)
            hz[n++] = v;
    }
    return n;
}

namespace {

// The number after "NAME:" and its blanks, on the line that ends at `end`.
bool take_hist_value(const char* line, const char* end, const char* name, uint64_t* value)
{
    size_t name_len = strlen(name);
    const char* p = line;
    // A field's name follows a blank; memmem, since this runs every tick.
    for (;;) {
        p = static_cast<const char*>(memmem(p, static_cast<size_t>(end - p), name, name_len));
        if (!p)
            return false;
        if (p > line && p[-1] == ' ')
            break;
        ++p;
    }
    p += name_len;
    while (p < end && *p == ' ')
        ++p;
    uint64_t v = 0;
    const char* digits = p;
    // 19 digits always fit 64 bits; a longer number is no sum.
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        if (p - digits == 19)
            return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (p == digits)
        return false;
    *value = v;
    return true;
}

} // namespace

namespace {

constexpr char HistKey[] = "{ dev_name: ";
constexpr size_t HistKeyLen = sizeof HistKey - 1;

// The brace that closes "{ dev_name: NAME<blanks> }" at the start of the
// line, or null when the line is no entry of that name: the kernel pads the
// name with blanks, so a longer name with this one's start is another.
const char* entry_key_end(const char* line, const char* end, const char* name, size_t name_len)
{
    if (static_cast<size_t>(end - line) < HistKeyLen + name_len + 1 ||
        memcmp(line, HistKey, HistKeyLen) != 0 || memcmp(line + HistKeyLen, name, name_len) != 0)
        return nullptr;
    const char* p = line + HistKeyLen + name_len;
    while (p < end && *p == ' ')
        ++p;
    return p < end && *p == '}' ? p : nullptr;
}

} // namespace

uint64_t parse_bottom_freq(const char* text)
{
    uint64_t hz[64];
    uint32_t n = parse_frequency_list(text, hz, 64);
    uint64_t bottom = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (hz[i] != 0 && (bottom == 0 || hz[i] < bottom))
            bottom = hz[i];
    return bottom;
}

namespace {

constexpr char HistHeader[] = "# event histogram";
// The tool's trigger as the kernel lists it: the values it asked for after
// the implicit hitcount, the default sort, then the map's size.
constexpr char OwnTriggerHead[] =
    "# trigger info: hist:keys=dev_name:vals=hitcount,busy_time,total_time:sort=hitcount:size=";
constexpr char OwnFilterHead[] = " if dev_name == \"";

bool starts_with(const char* text, size_t len, const char* head, size_t head_len)
{
    return len >= head_len && memcmp(text, head, head_len) == 0;
}

// A header line naming exactly the own trigger: another trigger may differ
// only in its sort, its size's options, its filter or its state.
bool is_own_trigger(const char* line, size_t len, const char* name)
{
    constexpr size_t head_len = sizeof OwnTriggerHead - 1;
    constexpr size_t filter_len = sizeof OwnFilterHead - 1;
    if (!starts_with(line, len, OwnTriggerHead, head_len))
        return false;
    const char* p = line + head_len;
    const char* end = line + len;
    const char* digits = p;
    while (p < end && *p >= '0' && *p <= '9')
        ++p;
    if (p == digits || !starts_with(p, static_cast<size_t>(end - p), OwnFilterHead, filter_len))
        return false;
    p += filter_len;
    size_t name_len = strlen(name);
    if (!starts_with(p, static_cast<size_t>(end - p), name, name_len))
        return false;
    p += name_len;
    return starts_with(p, static_cast<size_t>(end - p), "\" [", 3);
}

} // namespace

void scan_hist_line(HistScan* scan, const char* line, size_t len, const char* name)
{
    if (len == 0)
        return;
    if (starts_with(line, len, HistHeader, sizeof HistHeader - 1) && len == sizeof HistHeader - 1) {
        scan->in_own = false;
        return;
    }
    if (line[0] == '#') {
        if (starts_with(line, len, "# trigger info: ", 16))
            scan->in_own = is_own_trigger(line, len, name);
        return;
    }
    if (!scan->in_own || scan->found)
        return;
    const char* end = line + len;
    // Past the key: a device could be named after a field.
    const char* close = entry_key_end(line, end, name, strlen(name));
    uint64_t busy = 0;
    uint64_t total = 0;
    if (!close || !take_hist_value(close, end, "busy_time:", &busy) ||
        !take_hist_value(close, end, "total_time:", &total))
        return;
    scan->busy_time = busy;
    scan->total_time = total;
    scan->found = true;
}

bool match_hist_sums(const char* text, const char* name, uint64_t* busy_time, uint64_t* total_time)
{
    HistScan scan = {};
    for (const char* line = text; *line;) {
        const char* end = strchr(line, '\n');
        if (!end)
            end = line + strlen(line);
        scan_hist_line(&scan, line, static_cast<size_t>(end - line), name);
        line = *end ? end + 1 : end;
    }
    if (!scan.found)
        return false;
    *busy_time = scan.busy_time;
    *total_time = scan.total_time;
    return true;
}

int32_t match_instance_pid(const char* name, const char* prefix)
{
    size_t prefix_len = strlen(prefix);
    if (strncmp(name, prefix, prefix_len) != 0)
        return -1;
    const char* p = name + prefix_len;
    if (*p == '\0')
        return 0;
    if (*p != '.' || p[1] < '1' || p[1] > '9')
        return -1;
    // No kernel hands out a pid of 2^22 or more (its pid_max cannot be
    // set higher): such a name is another program's, however it looks.
    constexpr int64_t PidLimit = int64_t{1} << 22;
    int64_t pid = 0;
    for (++p; *p >= '0' && *p <= '9'; ++p)
        if ((pid = pid * 10 + (*p - '0')) >= PidLimit)
            return -1;
    return *p == '\0' ? static_cast<int32_t>(pid) : -1;
}

bool match_count(const char* text, uint64_t* value)
{
    const char* p = text;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        auto digit = static_cast<uint64_t>(*p - '0');
        if (v > UINT64_MAX / 10 || (v == UINT64_MAX / 10 && digit > UINT64_MAX % 10))
            return false;
        v = v * 10 + digit;
    }
    if (p == text)
        return false;
    *value = v;
    return true;
}
