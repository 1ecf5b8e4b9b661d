/*
 * Keeps a fixed table of boards and copies a chosen row into a simulated board's Config. A caller
 * looks a row up by name, checks the result for null, then hands the row to apply_board_profile.
 * The table is built once, on first use, and is const, so pointers and references into it stay
 * good until the program exits. Each row lists its operating points in ascending order, which the
 * copying step relies on for the frequency limits.
 */
#include "board_profiles.h"

namespace simboard {

const std::vector<BoardProfile>& board_profiles()
{
    // Operating points from each SoC's gpu_opp_table. The mainline drivers
    // start the GPU under simple_ondemand; the vendor driver lists its own
    // device tree's node and keeps its misc device, core mask and debugfs
    // figures, with RK3588's four Valhall cores.
    static const std::vector<BoardProfile> profiles = {
        {"rk3588",
         "RK3588 (Mali-G610 MP4) on panthor",
         Platform::Mainline,
         "panthor",
         "fb000000.gpu",
         "gpu@fb000000",
         {"rockchip,rk3588-mali", "arm,mali-valhall-csf"},
         {300000000, 400000000, 500000000, 600000000, 700000000, 800000000, 900000000, 1000000000},
         4,
         "simple_ondemand"},
        {"rk3588-vendor",
         "RK3588 (Mali-G610 MP4) on the vendor's mali: mali0, core_mask",
         Platform::Vendor,
         "mali",
         "fb000000.gpu",
         "gpu@fb000000",
         {"arm,mali-bifrost"},
         {300000000, 400000000, 500000000, 600000000, 700000000, 800000000, 900000000, 1000000000},
         4,
         "simple_ondemand"},
        {"rk3568",
         "RK3568 (Mali-G52) on panfrost",
         Platform::Mainline,
         "panfrost",
         "fde60000.gpu",
         "gpu@fde60000",
         {"rockchip,rk3568-mali", "arm,mali-bifrost"},
         {200000000, 300000000, 400000000, 600000000, 700000000, 800000000},
         2,
         "simple_ondemand"},
        {"g12b",
         "Amlogic G12B (Mali-G52) on panfrost",
         Platform::Mainline,
         "panfrost",
         "ffe40000.gpu",
         "gpu@ffe40000",
         {"amlogic,meson-g12a-mali", "arm,mali-bifrost"},
         {124999998, 249999996, 285714281, 399999994, 499999992, 666666656, 799999987},
         4,
         "simple_ondemand"},
        {"mt8195",
         "MediaTek MT8195 (Mali-G57 MC5) on panfrost",
         Platform::Mainline,
         "panfrost",
         "13000000.gpu",
         "gpu@13000000",
         {"mediatek,mt8195-mali", "mediatek,mt8192-mali", "arm,mali-valhall-jm"},
         {390000000, 410000000, 431000000, 473000000, 515000000, 556000000, 598000000, 640000000, 670000000,
          700000000, 730000000, 760000000, 790000000, 820000000, 850000000, 880000000},
         5,
         "simple_ondemand"},
    };
    return profiles;
}

const BoardProfile* find_board_profile(const std::string& name)
{
    // Iterates by reference, so the address returned is that of the table's own row and not of a
    // loop copy. The match is exact and case-sensitive: "rk3588" does not find "rk3588-vendor".
    for (const BoardProfile& p : board_profiles())
        if (name == p.name)
            return &p;
    return nullptr;
}

void apply_board_profile(const BoardProfile& p, Config* config)
{
    config->platform = p.platform;
    config->governor = p.governor;
    config->available_frequencies = p.opp_hz;
    // The limits come from the ends of the list, so opp_hz must be non-empty and ascending. For
    // rk3568 this gives "800000000" here and "200000000" as the minimum.
    config->max_freq = std::to_string(p.opp_hz.back());
    config->min_freq = std::to_string(p.opp_hz.front());
    // Only the fields of the profile's own platform are written; the other platform's keep
    // whatever the config already held.
    if (p.platform == Platform::Vendor) {
        config->vendor_driver = p.driver;
        config->vendor_name = p.device;
        config->vendor_of_name = p.of_name;
        config->vendor_compatible = p.compatible;
    } else {
        config->mainline_driver = p.driver;
        config->mainline_name = p.device;
        config->mainline_of_name = p.of_name;
        config->mainline_compatible = p.compatible;
    }
    // One bit per core: 4 cores give (1 << 4) - 1 = 15, or 0xf. Shifting a 32-bit value by 32 is
    // undefined, so that case takes the full mask directly.
    uint32_t all = p.cores >= 32 ? UINT32_MAX : (1u << p.cores) - 1;
    config->masks[1] = all;
    config->masks[2] = all;
    config->masks[3] = all;
}

} // namespace simboard
