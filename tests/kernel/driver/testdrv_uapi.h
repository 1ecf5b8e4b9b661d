/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The stand-in GPU's own ioctl on its render node, for the guest's client
 * program as for the driver: a client says what share of the wall time each
 * engine spends on its jobs, and how much memory it holds resident.
 */
#ifndef TESTDRV_UAPI_H
#define TESTDRV_UAPI_H

#include <linux/ioctl.h>
#include <linux/types.h>

struct drm_testdrv_share {
	/* Per mille of the wall time: engine 0 is panthor's one or panfrost's fragment, 1 its vertex-tiler. */
	__u32 permille[2];
	__u64 resident_bytes;
};

#define DRM_TESTDRV_SET_SHARE 0x00
/* DRM_IOW(DRM_COMMAND_BASE + nr, ...), spelled out for user space without the DRM headers. */
#define TESTDRV_IOCTL_SET_SHARE _IOW('d', 0x40 + DRM_TESTDRV_SET_SHARE, struct drm_testdrv_share)

#endif
