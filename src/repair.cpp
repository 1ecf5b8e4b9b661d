#include "repair.h"

#include "freq_policy.h"
#include "platform_nodes.h"

bool put_back_if_untouched(const SettingsRecord& record, int* unset)
{
    *unset = 0;
    if (record.platform != PF)
        return false;
    char now[SettingCount][SavedTextSize];
    read_settings(now[0], now[1], now[2]);
    if (!settings_untouched(record, now))
        return false;
    char texts[SettingCount][SavedTextSize];
    *unset = plan_restore(record, texts);
    restore_settings(texts[0], texts[1], texts[2]);
    return true;
}

bool settings_readable(const SettingsRecord& record)
{
    if (record.platform != PF)
        return true;
    char now[SettingCount][SavedTextSize];
    int unread = read_settings(now[0], now[1], now[2]);
    for (int i = 0; i < SettingCount; ++i)
        if ((unread & (1 << i)) != 0 && record.saved[i][0] != '\0')
            return false;
    return true;
}
