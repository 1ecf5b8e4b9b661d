/* SPDX-License-Identifier: GPL-2.0 */
/* What the stand-in GPU's files share with each other. */
#ifndef TESTDRV_H
#define TESTDRV_H

struct device;

/* The GPU's current and top frequencies in Hz, as its devfreq device has them. */
unsigned long testdrv_cur_hz(void);
unsigned long testdrv_top_hz(void);

/* The DRM device on the GPU's platform device, when the parameter "fdinfo" asks for one. */
int testdrv_drm_add(struct device *dev);
void testdrv_drm_remove(struct device *dev);

#endif
