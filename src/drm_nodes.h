// A device's DRM nodes (cardN and renderDN), as /sys/class/drm lists them.
#pragma once

#include <cstdint>

struct DrmNode {
    bool primary; // cardN; else renderDN
    uint32_t major_no;
    uint32_t minor_no;
};

// The nodes whose `device` link resolves to `device` (a resolved path), at
// most `max`, in the order the class lists them. Returns how many.
uint32_t find_drm_nodes_of(const char* device, DrmNode* nodes, uint32_t max);

// A name of decimal digits only, as /proc's processes and descriptors are.
bool is_decimal(const char* name);
