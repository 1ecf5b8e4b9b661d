#include "gpu_match.h"

#include <cstring>

bool is_plain_device_name(const char* name)
{
    size_t len = strnlen(name, DeviceNameCapacity);
    if (len == 0 || len >= DeviceNameCapacity || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // A quote or backslash could not be put into the trace filter that
        // names the device, and no kernel gives one to a device.
        if (c == '/' || c < 0x20 || c == 0x7f || c == '"' || c == '\\')
            return false;
    }
    return true;
}

bool is_mali_driver(const char* driver)
{
    return strcmp(driver, "mali") == 0 || strcmp(driver, "panfrost") == 0 || strcmp(driver, "panthor") == 0;
}

namespace {

bool starts_with(const char* s, size_t len, const char* prefix)
{
    size_t n = strlen(prefix);
    return len >= n && memcmp(s, prefix, n) == 0;
}

bool ends_with(const char* s, size_t len, const char* suffix)
{
    size_t n = strlen(suffix);
    return len >= n && memcmp(s + len - n, suffix, n) == 0;
}

} // namespace

bool names_mali_gpu(const char* compatible, size_t len)
{
    const char* end = compatible + len;
    for (const char* s = compatible; s < end;) {
        const char* nul = static_cast<const char*>(memchr(s, '\0', static_cast<size_t>(end - s)));
        size_t n = static_cast<size_t>((nul ? nul : end) - s);
        // "arm,mali-" alone, or "-mali" alone, names no GPU.
        if ((starts_with(s, n, "arm,mali-") && n > 9) || (starts_with(s, n, "arm,malit") && n > 9) ||
            (ends_with(s, n, "-mali") && n > 5))
            return true;
        s += n + 1;
    }
    return false;
}
