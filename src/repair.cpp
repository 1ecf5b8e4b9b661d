#include "repair.h"

#include "freq_policy.h"
#include "platform_nodes.h"

bool put_back_if_untouched(const SettingsRecord& record)
{
    if (record.platform != PF)
        return false;
    char now[SettingCount][SavedTextSize];
    read_settings(now[0], now[1], now[2]);
    if (!settings_untouched(record, now))
        return false;
    restore_settings(record.saved[0], record.saved[1], record.saved[2]);
    return true;
}
