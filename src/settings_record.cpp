#include "settings_record.h"

#include <cstdio>
#include <cstring>

#include "row.h"

namespace {

constexpr const char* FieldNames[3][SettingCount] = {
    {"governor", "max_freq", "min_freq"},
    {"set_governor", "set_max_freq", "set_min_freq"},
    {"read_governor", "read_max_freq", "read_min_freq"},
};
constexpr char WroteBottomName[] = "set_min_bottom";
constexpr char ProfilingName[] = "profiling";
constexpr char WroteProfilingName[] = "set_profiling";
constexpr char ReadBottomName[] = "read_min_bottom";
// The format's version: a record of another version is no record, but for
// the one before, which a board may still hold after an upgrade.
constexpr char Magic[] = "gpu_utilization_clock_tracing 3\n";
constexpr char EarlierMagic[] = "gpu_utilization_clock_tracing 2\n";
constexpr char End[] = "end\n";

char* put_text(char* out, const char* text)
{
    size_t len = strlen(text);
    memcpy(out, text, len);
    return out + len;
}

char* put_field(char* out, const char* name, const char* value)
{
    out = put_text(out, name);
    *out++ = ' ';
    out = put_unsigned(out, static_cast<uint32_t>(strlen(value)));
    *out++ = ' ';
    out = put_text(out, value);
    *out++ = '\n';
    return out;
}

// A cursor over the record's text that refuses to run past its end.
struct Cursor {
    const char* at;
    const char* end;
};

bool take_word(Cursor* c, const char* word)
{
    size_t len = strlen(word);
    if (static_cast<size_t>(c->end - c->at) < len || memcmp(c->at, word, len) != 0)
        return false;
    c->at += len;
    return true;
}

// Decimal digits only; bounded so that no value can overflow.
bool take_number(Cursor* c, uint32_t limit, uint32_t* value)
{
    uint64_t v = 0;
    const char* start = c->at;
    while (c->at < c->end && *c->at >= '0' && *c->at <= '9' && c->at - start < 10)
        v = v * 10 + static_cast<uint64_t>(*c->at++ - '0');
    if (c->at == start || v > limit)
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool take_field(Cursor* c, const char* name, char* value)
{
    uint32_t len = 0;
    if (!take_word(c, name) || !take_word(c, " ") || !take_number(c, SavedTextSize - 2, &len) ||
        !take_word(c, " ") || static_cast<size_t>(c->end - c->at) < len)
        return false;
    memcpy(value, c->at, len);
    value[len] = '\0';
    c->at += len;
    return take_word(c, "\n");
}

// A found device's record names it: "device NAME\n", a name that can only
// be an entry of the devfreq class.
constexpr uint32_t FoundDevice = 2;

bool take_device(Cursor* c, char* name)
{
    if (!take_word(c, "device "))
        return false;
    const char* nl = static_cast<const char*>(memchr(c->at, '\n', static_cast<size_t>(c->end - c->at)));
    size_t len = nl ? static_cast<size_t>(nl - c->at) : 0;
    if (!nl || len >= DeviceNameCapacity)
        return false;
    memcpy(name, c->at, len);
    name[len] = '\0';
    c->at = nl + 1;
    return is_plain_device_name(name);
}

// No number: a text that is not plain decimal digits.
constexpr uint64_t NoNumber = UINT64_MAX;

// A limit as plain decimal digits, at most 19 of them; NoNumber otherwise.
uint64_t limit_value(const char* text)
{
    uint64_t v = 0;
    int digits = 0;
    for (; *text >= '0' && *text <= '9'; ++text, ++digits) {
        if (digits == 19)
            return NoNumber;
        v = v * 10 + static_cast<uint64_t>(*text - '0');
    }
    return digits > 0 && *text == '\0' ? v : NoNumber;
}

// Limits compare as the numbers the kernel keeps, other texts as texts.
bool same_limit(const char* now, uint64_t value)
{
    return value != NoNumber && limit_value(now) == value;
}

bool same_limit(const char* now, const char* text)
{
    return strcmp(now, text) == 0 || same_limit(now, limit_value(text));
}

// As a newer kernel keeps a written limit: PM QoS requests in kHz, the upper
// one rounded up and the lower one down.
uint64_t kernel_upper(const char* written)
{
    uint64_t hz = limit_value(written);
    return hz == NoNumber ? NoNumber : (hz + 999) / 1000 * 1000;
}

uint64_t kernel_lower(const char* written)
{
    uint64_t hz = limit_value(written);
    return hz == NoNumber ? NoNumber : hz / 1000 * 1000;
}

// True when the setting reads as the owner wrote it, or as it read back
// right after that write.
bool is_written(const SettingsRecord& record, int setting, const char* now)
{
    const char* wrote = record.wrote[setting];
    const char* read = record.read_back[setting];
    if (setting == 0)
        return (*wrote && strcmp(now, wrote) == 0) || (*read && strcmp(now, read) == 0);
    return (*wrote && same_limit(now, wrote)) || (*read && same_limit(now, read));
}

// True when `lower` reads as one of the pinned lower limit's readings held
// down to the upper limit `cap`, as a newer kernel shows a lower limit above
// the upper one.
bool lower_pinned_under(const SettingsRecord& record, const char* lower, const char* cap)
{
    uint64_t top = limit_value(cap);
    uint64_t now = limit_value(lower);
    if (!*record.wrote[2] || top == NoNumber || now == NoNumber)
        return false;
    const uint64_t pinned[] = {limit_value(record.wrote[2]), kernel_lower(record.wrote[2]),
                               limit_value(record.read_back[2])};
    for (uint64_t p : pinned)
        if (p != NoNumber && now == (p < top ? p : top))
            return true;
    return false;
}

} // namespace

size_t format_record(const SettingsRecord& record, char* out)
{
    char* p = put_text(out, record.earlier_format ? EarlierMagic : Magic);
    p = put_text(p, "pid ");
    p = put_unsigned(p, static_cast<uint32_t>(record.pid));
    p = put_text(p, "\nplatform ");
    p = put_unsigned(p, record.platform);
    *p++ = '\n';
    if (record.platform == FoundDevice) {
        p = put_text(p, "device ");
        p = put_text(p, record.device);
        *p++ = '\n';
    }
    if (!record.earlier_format && record.profiling_wrote[0]) {
        p = put_field(p, ProfilingName, record.profiling_saved);
        p = put_field(p, WroteProfilingName, record.profiling_wrote);
    }
    if (record.earlier_format) {
        for (int f = 0; f < 3; ++f)
            for (int i = 0; i < SettingCount; ++i)
                p = put_field(p, FieldNames[f][i],
                              f == 0   ? record.saved[i]
                              : f == 1 ? record.wrote[i]
                                       : record.read_back[i]);
    } else if (record.switched) {
        for (int i = 0; i < SettingCount; ++i)
            p = put_field(p, FieldNames[0][i], record.saved[i]);
        for (int i = 0; i < SettingCount; ++i)
            p = put_field(p, FieldNames[1][i], record.wrote[i]);
        p = put_field(p, WroteBottomName, record.wrote_bottom);
        for (int i = 0; i < SettingCount; ++i)
            p = put_field(p, FieldNames[2][i], record.read_back[i]);
        p = put_field(p, ReadBottomName, record.read_bottom);
    }
    p = put_text(p, End);
    return static_cast<size_t>(p - out);
}

bool parse_record(const char* text, size_t len, SettingsRecord* record)
{
    SettingsRecord r = {};
    Cursor c = {text, text + len};
    uint32_t pid = 0;
    r.earlier_format = take_word(&c, EarlierMagic);
    if ((!r.earlier_format && !take_word(&c, Magic)) || !take_word(&c, "pid ") ||
        !take_number(&c, INT32_MAX, &pid) || pid == 0 || !take_word(&c, "\nplatform ") ||
        !take_number(&c, FoundDevice, &r.platform) || !take_word(&c, "\n"))
        return false;
    if (r.platform == FoundDevice && !take_device(&c, r.device))
        return false;
    r.pid = static_cast<int32_t>(pid);
    if (r.earlier_format) {
        for (int f = 0; f < 3; ++f)
            for (int i = 0; i < SettingCount; ++i)
                if (!take_field(&c, FieldNames[f][i],
                                f == 0   ? r.saved[i]
                                : f == 1 ? r.wrote[i]
                                         : r.read_back[i]))
                    return false;
        if (!take_word(&c, End))
            return false;
        // Its owner wrote nothing where it found nothing to switch.
        r.switched = *r.wrote[0] || *r.wrote[1] || *r.wrote[2];
    } else {
        Cursor before = c;
        if (take_field(&c, ProfilingName, r.profiling_saved)) {
            if (!take_field(&c, WroteProfilingName, r.profiling_wrote) || !r.profiling_wrote[0])
                return false;
        } else {
            c = before;
        }
        // An owner that switched nothing ends its record here.
        r.switched = !take_word(&c, End);
    }
    if (r.switched && !r.earlier_format) {
        for (int i = 0; i < SettingCount; ++i)
            if (!take_field(&c, FieldNames[0][i], r.saved[i]))
                return false;
        for (int i = 0; i < SettingCount; ++i)
            if (!take_field(&c, FieldNames[1][i], r.wrote[i]))
                return false;
        if (!take_field(&c, WroteBottomName, r.wrote_bottom))
            return false;
        for (int i = 0; i < SettingCount; ++i)
            if (!take_field(&c, FieldNames[2][i], r.read_back[i]))
                return false;
        if (!take_field(&c, ReadBottomName, r.read_bottom) || !take_word(&c, End))
            return false;
    }
    if (c.at != c.end)
        return false;
    // Byte for byte: a leading zero, or a terminator inside a text, reads
    // back differently and is no record.
    char again[RecordCapacity];
    if (format_record(r, again) != len || memcmp(again, text, len) != 0)
        return false;
    *record = r;
    return true;
}

uint64_t other_cap(const SettingsRecord& record)
{
    uint64_t pinned = limit_value(record.wrote[1]);
    uint64_t read = limit_value(record.read_back[1]);
    return pinned != NoNumber && read != NoNumber && read < pinned ? read : 0;
}

uint64_t other_floor(const SettingsRecord& record)
{
    uint64_t bottom = limit_value(record.wrote_bottom);
    uint64_t read = limit_value(record.read_bottom);
    return bottom != NoNumber && bottom != 0 && read != NoNumber && read > bottom ? read : 0;
}

int plan_restore(const SettingsRecord& record, char texts[SettingCount][SavedTextSize])
{
    memcpy(texts, record.saved, sizeof record.saved);
    int unset = 0;
    uint64_t cap = other_cap(record);
    if (cap != 0) {
        // A kernel that showed the pinned lower limit above the cap never
        // holds the lower limit to the upper one (an older kernel): its
        // saved lower limit was the user's own whatever the cap.
        uint64_t pinned_lower = limit_value(record.read_back[2]);
        bool lower_held = pinned_lower == NoNumber || pinned_lower <= cap;
        for (int setting = 1; setting < SettingCount; ++setting)
            if (same_limit(record.saved[setting], cap) && (setting == 1 || lower_held)) {
                strcpy(texts[setting], "0");
                unset |= 1 << setting;
            }
    }
    // The user's own floor under another request's is as unknown as a cap
    // under another's, and the other's value must never become the user's.
    uint64_t floor = other_floor(record);
    if (floor != 0 && (unset & UnsetLower) == 0 && same_limit(record.saved[2], floor)) {
        strcpy(texts[2], "0");
        unset |= UnsetLower | UnsetForFloor;
    }
    return unset;
}

void leave_unread_limits(const SettingsRecord& record, const char now[SettingCount][SavedTextSize],
                         char texts[SettingCount][SavedTextSize])
{
    // The upper limit's write has its own read-back; the lower limit's
    // first write, the bottom, has its own too (the pin comes only after).
    bool unread[SettingCount] = {false, *record.wrote[1] && !*record.read_back[1],
                                 *record.wrote_bottom && !*record.read_bottom};
    for (int setting = 1; setting < SettingCount; ++setting)
        if (unread[setting] && same_limit(now[setting], record.saved[setting]))
            texts[setting][0] = '\0';
}

size_t format_unset_notice(const SettingsRecord& record, int unset, char* out)
{
    bool for_floor = (unset & UnsetForFloor) != 0;
    int capped = unset & (for_floor ? UnsetUpper : UnsetUpper | UnsetLower);
    const char* which = capped == (UnsetUpper | UnsetLower) ? "upper and lower limits"
                        : capped == UnsetUpper              ? "upper limit"
                        : capped == UnsetLower              ? "lower limit"
                                                            : nullptr;
    size_t len = 0;
    out[0] = '\0';
    if (which) {
        int n = snprintf(out, UnsetNoticeCapacity,
                         "The %s read another request's cap (%u MHz) at start: restored as no limit.\n",
                         which, static_cast<unsigned>(other_cap(record) / 1000000));
        len = n < 0 ? 0 : static_cast<size_t>(n);
    }
    if (for_floor) {
        int n = snprintf(out + len, UnsetNoticeCapacity - len,
                         "The lower limit read another request's floor (%u MHz) at start: restored as no "
                         "limit.\n",
                         static_cast<unsigned>(other_floor(record) / 1000000));
        len += n < 0 ? 0 : static_cast<size_t>(n);
    }
    return len;
}

// The board is judged as the kernel stores limits (numbers, in kHz on a
// newer kernel), from what the owner saved, wrote and read back, by the
// three kinds of state its writes pass through, with g the governor, U and L
// the limits, S saved and W written (as text, as kept in kHz, or as read
// back after the write):
//   (S or W g, S or W U, S L)  before the limits, or late in a restore;
//   (W g, S or W U, B L)       the switch's bottom, its floor read back;
//   (S or W g, W U, W L)       pinned, whichever governor;
//   (S g, S U, W L held to S U) a restore between its two limits;
//   (S g, S or W or 0 U, W L or below the cap) a restore that puts a limit
//                              another request's cap explained back as 0.
// Anything else, such as a pinned governor with a saved-looking upper limit
// held below the pinned one, was set by someone else.
bool settings_untouched(const SettingsRecord& record, const char now[SettingCount][SavedTextSize])
{
    // An owner that switched nothing has nothing of its own on the board.
    if (!record.switched)
        return false;
    const char* governor = now[0];
    const char* upper = now[1];
    const char* lower = now[2];
    bool governor_saved = strcmp(governor, record.saved[0]) == 0;
    bool governor_ours = governor_saved || is_written(record, 0, governor);
    bool upper_saved = same_limit(upper, record.saved[1]);
    bool lower_saved = same_limit(lower, record.saved[2]);
    bool upper_pinned = is_written(record, 1, upper) || same_limit(upper, kernel_upper(record.wrote[1]));
    bool lower_pinned = is_written(record, 2, lower) || same_limit(lower, kernel_lower(record.wrote[2]));
    // Another request that capped the pin at start may have moved its cap
    // since (a cooling device steps it as the board heats and cools): the
    // pinned upper limit then reads some other value below the pin, and the
    // pinned lower limit as written or held down to it.
    uint64_t below = limit_value(upper);
    bool moved_cap = other_cap(record) != 0 && below != NoNumber && below != 0 &&
                     below < limit_value(record.wrote[1]) && (lower_pinned || same_limit(lower, below));
    upper_pinned = upper_pinned || moved_cap;
    lower_pinned = lower_pinned || moved_cap;
    // The switch's first lower limit, the table's bottom: as written, as
    // kept in kHz, or as read back with another request's floor.
    const char* bottom = record.wrote_bottom;
    bool lower_at_bottom = *bottom && (same_limit(lower, bottom) || same_limit(lower, kernel_lower(bottom)) ||
                                       (*record.read_bottom && same_limit(lower, record.read_bottom)));
    // Killed before the bottom's read-back: the lower limit reads another
    // request's floor, which lies between the bottom and the saved limit.
    uint64_t lower_now = limit_value(lower);
    lower_at_bottom =
        lower_at_bottom || (*bottom && !*record.read_bottom && lower_now != NoNumber &&
                            lower_now >= kernel_lower(bottom) && lower_now <= limit_value(record.saved[2]));
    // Before the switch's limits, between its bottom and its pin, or after
    // a restore's lower limit (on an older kernel, before its second try of
    // the upper one).
    if (governor_ours && (upper_saved || upper_pinned) && (lower_saved || lower_at_bottom))
        return true;
    // Pinned, with the governor either way.
    if (governor_ours && upper_pinned && lower_pinned)
        return true;
    // A restore's upper limit back, its lower one not yet: a newer kernel
    // shows the pinned lower limit clamped to the restored upper one.
    if (governor_saved && upper_saved && lower_pinned_under(record, lower, record.saved[1]))
        return true;
    // A restore that puts a limit back as no limit: the upper one then
    // reads the cap (as saved), the top (as pinned) or, on a kernel that
    // keeps the text, "0"; the lower one whatever floor is left, never
    // above the cap it was held to.
    char plan[SettingCount][SavedTextSize];
    int unset = plan_restore(record, plan);
    bool upper_unset = (unset & UnsetUpper) && same_limit(upper, uint64_t{0});
    uint64_t floor = limit_value(lower);
    bool lower_unset = (unset & UnsetLower) && floor != NoNumber && floor <= limit_value(record.saved[2]);
    if (governor_saved && upper_unset && lower_pinned)
        return true;
    return governor_saved && (upper_saved || upper_pinned || upper_unset) && (lower_saved || lower_unset);
}
