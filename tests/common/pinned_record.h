// The record an owner writes after pinning the default board: saved
// performance / 800 MHz / 200 MHz, written simple_ondemand, the bottom
// (200 MHz) to the lower limit, and 800 MHz to both.
#pragma once

#include <cstring>

#include "settings_record.h"

inline SettingsRecord pinned_record(int32_t pid)
{
    SettingsRecord r = {};
    r.pid = pid;
    r.platform = 0;
    r.switched = true;
    strcpy(r.saved[0], "performance");
    strcpy(r.saved[1], "800000000");
    strcpy(r.saved[2], "200000000");
    strcpy(r.wrote[0], "simple_ondemand");
    strcpy(r.wrote[1], "800000000");
    strcpy(r.wrote[2], "800000000");
    strcpy(r.wrote_bottom, "200000000");
    return r;
}
