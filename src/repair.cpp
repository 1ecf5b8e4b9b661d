#include "repair.h"

#include "devfreq_events.h"
#include "freq_policy.h"
#include "platform_nodes.h"

namespace {

// The settings are those of the device the record names, whichever GPU
// this run found: the route is switched to it for the repair and back.
GpuNodes KeptGpu;
uint32_t KeptPlatform = PlatformUnknown;

// False when this board has no device the record names.
bool route_to_record(const SettingsRecord& record)
{
    KeptGpu = Gpu;
    KeptPlatform = PF;
    if (record.platform == PlatformFound) {
        if (!devfreq_device_exists(record.device))
            return false;
        route_found_device(record.device);
        return true;
    }
    // A compiled-in layout's record is that layout's, as the node table's
    // column tells it.
    if (record.platform == PF)
        return true;
    if (PF != PlatformFound || get_platform() != static_cast<int32_t>(record.platform))
        return false;
    route_compiled_layout(record.platform);
    return true;
}

void route_back()
{
    Gpu = KeptGpu;
    PF = KeptPlatform;
}

bool put_back_on_route(const SettingsRecord& record, int* unset)
{
    char now[SettingCount][SavedTextSize];
    read_settings(now[0], now[1], now[2]);
    if (!settings_untouched(record, now))
        return false;
    char texts[SettingCount][SavedTextSize];
    *unset = plan_restore(record, texts);
    leave_unread_limits(record, now, texts);
    restore_settings(texts[0], texts[1], texts[2]);
    return true;
}

bool readable_on_route(const SettingsRecord& record)
{
    char now[SettingCount][SavedTextSize];
    int unread = read_settings(now[0], now[1], now[2]);
    for (int i = 0; i < SettingCount; ++i)
        if ((unread & (1 << i)) != 0 && record.saved[i][0] != '\0')
            return false;
    return true;
}

} // namespace

bool put_back_if_untouched(const SettingsRecord& record, int* unset)
{
    *unset = 0;
    // An owner that switched nothing left nothing of its own to put back.
    bool put_back = record.switched && route_to_record(record) && put_back_on_route(record, unset);
    route_back();
    // The instance is the dead owner's, whether the settings went back or not.
    remove_earlier_trace(record);
    return put_back;
}

void remove_earlier_trace(const SettingsRecord& record)
{
    remove_left_instance(record.pid);
}

bool settings_readable(const SettingsRecord& record)
{
    bool readable = !route_to_record(record) || readable_on_route(record);
    route_back();
    return readable;
}
