#include "settings_record.h"

#include <cstring>

namespace {

constexpr const char* FieldNames[2][SettingCount] = {
    {"governor", "max_freq", "min_freq"},
    {"set_governor", "set_max_freq", "set_min_freq"},
};
constexpr char Magic[] = "gpu_utilization_clock_tracing 1\n";
constexpr char End[] = "end\n";

char* put_text(char* out, const char* text)
{
    size_t len = strlen(text);
    memcpy(out, text, len);
    return out + len;
}

char* put_number(char* out, uint32_t value)
{
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

char* put_field(char* out, const char* name, const char* value)
{
    out = put_text(out, name);
    *out++ = ' ';
    out = put_number(out, static_cast<uint32_t>(strlen(value)));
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

} // namespace

size_t format_record(const SettingsRecord& record, char* out)
{
    char* p = put_text(out, Magic);
    p = put_text(p, "pid ");
    p = put_number(p, static_cast<uint32_t>(record.pid));
    p = put_text(p, "\nplatform ");
    p = put_number(p, record.platform);
    *p++ = '\n';
    for (int i = 0; i < SettingCount; ++i)
        p = put_field(p, FieldNames[0][i], record.saved[i]);
    for (int i = 0; i < SettingCount; ++i)
        p = put_field(p, FieldNames[1][i], record.wrote[i]);
    p = put_text(p, End);
    return static_cast<size_t>(p - out);
}

bool parse_record(const char* text, size_t len, SettingsRecord* record)
{
    SettingsRecord r = {};
    Cursor c = {text, text + len};
    uint32_t pid = 0;
    if (!take_word(&c, Magic) || !take_word(&c, "pid ") || !take_number(&c, INT32_MAX, &pid) || pid == 0 ||
        !take_word(&c, "\nplatform ") || !take_number(&c, 1, &r.platform) || !take_word(&c, "\n"))
        return false;
    r.pid = static_cast<int32_t>(pid);
    for (int i = 0; i < SettingCount; ++i)
        if (!take_field(&c, FieldNames[0][i], r.saved[i]))
            return false;
    for (int i = 0; i < SettingCount; ++i)
        if (!take_field(&c, FieldNames[1][i], r.wrote[i]))
            return false;
    if (!take_word(&c, End) || c.at != c.end)
        return false;
    // Byte for byte: a leading zero, or a terminator inside a text, reads
    // back differently and is no record.
    char again[RecordCapacity];
    if (format_record(r, again) != len || memcmp(again, text, len) != 0)
        return false;
    *record = r;
    return true;
}

bool settings_untouched(const SettingsRecord& record, const char now[SettingCount][SavedTextSize])
{
    for (int i = 0; i < SettingCount; ++i) {
        bool as_saved = strcmp(now[i], record.saved[i]) == 0;
        bool as_written = record.wrote[i][0] != '\0' && strcmp(now[i], record.wrote[i]) == 0;
        if (!as_saved && !as_written)
            return false;
    }
    return true;
}
