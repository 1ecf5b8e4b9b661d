/* SPDX-License-Identifier: GPL-2.0 */
/* The stand-in GPU's heat: its cooling device, energy model and thermal zone. */
#ifndef TESTDRV_THERMAL_H
#define TESTDRV_THERMAL_H

struct device;
struct devfreq;

/* freq_table: the GPU's frequencies in Hz from the top down, count of them. */
int testdrv_thermal_add(struct device *dev, struct devfreq *df, const unsigned long *freq_table, int count);
void testdrv_thermal_remove(struct device *dev);

#endif
