// SPDX-License-Identifier: GPL-2.0
/*
 * The stand-in GPU's DRM device: a render node on the GPU's platform device,
 * whose fdinfo shows each open file's use in the form panfrost or panthor
 * prints it (the parameter "fdinfo" picks; empty: no DRM device), with the
 * "profiling" switch on the platform device as those drivers have it
 * (panfrost 0 or 1; panthor a mask, bit 0 cycles, bit 1 timestamps), or
 * where the parameter "profile_in_debugfs" says so, as panfrost had it from
 * 6.7 to 6.9: a number "profile" in the primary node's debugfs directory,
 * on at anything but 0.
 *
 * Nothing runs on this GPU: a client states through the driver's own ioctl
 * what share of the wall time each engine spends on its jobs and how much
 * memory it holds, and the driver accrues that share of the monotonic clock
 * as the client's engine time, and cycles at the current frequency. As on
 * the real drivers, time and cycles are counted only while profiling says
 * so, and the engine and cycle keys appear only then.
 */
#include <drm/drm_debugfs.h>
#include <drm/drm_drv.h>
#include <drm/drm_file.h>
#include <drm/drm_ioctl.h>
#include <drm/drm_print.h>
#include <linux/debugfs.h>
#include <linux/device.h>
#include <linux/ktime.h>
#include <linux/list.h>
#include <linux/math64.h>
#include <linux/module.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/version.h>

#include "testdrv.h"
#include "testdrv_uapi.h"

/* The core prints drm-driver and drm-client-id itself from 6.5 on. */
#define CORE_FDINFO (LINUX_VERSION_CODE >= KERNEL_VERSION(6, 5, 0))

static char *fdinfo = "";
module_param(fdinfo, charp, 0444);
MODULE_PARM_DESC(fdinfo, "a DRM device whose fdinfo reads as \"panthor\" or \"panfrost\" prints it; empty: none");

static bool profile_in_debugfs;
module_param(profile_in_debugfs, bool, 0444);
MODULE_PARM_DESC(profile_in_debugfs, "the profiling switch as debugfs's dri/<minor>/profile, not the device's attribute");

#define PROFILING_CYCLES 1u
#define PROFILING_TIMESTAMPS 2u
#define ENGINES 2

/* Kernel memory a panthor client holds besides its buffers: its queues and heaps. */
#define PANTHOR_INTERNAL_BYTES (128 * 1024)

struct client {
	struct list_head link;
	u64 id; /* the core keeps one from 6.5 on */
	u32 permille[ENGINES];
	u64 resident_bytes;
	u64 engine_ns[ENGINES];
	u64 cycles[ENGINES];
	ktime_t counted_until;
};

struct testdrv_drm {
	struct drm_device drm;
};

static bool panthor_form;
static u32 profiling;
static struct testdrv_drm *gpu;
static bool profiling_file;

/* The clients, their counts and the profiling switch, under one lock. */
static DEFINE_SPINLOCK(clients_lock);
static LIST_HEAD(clients);
static atomic64_t last_client_id;

static bool counts_time(void)
{
	return panthor_form ? profiling & PROFILING_TIMESTAMPS : profiling;
}

static bool counts_cycles(void)
{
	return panthor_form ? profiling & PROFILING_CYCLES : profiling;
}

/* Brings a client's counts up to now under the switch as it has been since. */
static void count_client(struct client *c)
{
	ktime_t now = ktime_get();
	u64 d = ktime_to_ns(ktime_sub(now, c->counted_until));
	int i;

	for (i = 0; i < ENGINES; i++) {
		u64 busy = div_u64(d * c->permille[i], 1000);

		if (counts_time())
			c->engine_ns[i] += busy;
		if (counts_cycles())
			c->cycles[i] += mul_u64_u64_div_u64(busy, testdrv_cur_hz(), NSEC_PER_SEC);
	}
	c->counted_until = now;
}

static ssize_t profiling_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%u\n", READ_ONCE(profiling));
}

/* panfrost takes a boolean; panthor a mask of the bits it knows, else EINVAL. */
static ssize_t profiling_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t len)
{
	struct client *c;
	u32 value;
	bool on;
	int err;

	if (panthor_form) {
		err = kstrtou32(buf, 0, &value);
		if (err)
			return err;
		if (value & ~(PROFILING_CYCLES | PROFILING_TIMESTAMPS))
			return -EINVAL;
	} else {
		err = kstrtobool(buf, &on);
		if (err)
			return err;
		value = on;
	}
	spin_lock(&clients_lock);
	list_for_each_entry(c, &clients, link)
		count_client(c);
	profiling = value;
	spin_unlock(&clients_lock);
	return len;
}
static DEVICE_ATTR_RW(profiling);

static int profile_get(void *data, u64 *value)
{
	*value = READ_ONCE(profiling);
	return 0;
}

/* Kept as written, as debugfs's atomic_t keeps it. */
static int profile_set(void *data, u64 value)
{
	struct client *c;

	spin_lock(&clients_lock);
	list_for_each_entry(c, &clients, link)
		count_client(c);
	profiling = (u32)value;
	spin_unlock(&clients_lock);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(profile_fops, profile_get, profile_set, "%llu\n");

static void testdrv_debugfs_init(struct drm_minor *minor)
{
	if (profile_in_debugfs)
		debugfs_create_file_unsafe("profile", 0600, minor->debugfs_root, NULL, &profile_fops);
}

static int testdrv_open(struct drm_device *dev, struct drm_file *file)
{
	struct client *c = kzalloc(sizeof(*c), GFP_KERNEL);

	if (!c)
		return -ENOMEM;
	c->id = atomic64_inc_return(&last_client_id);
	c->counted_until = ktime_get();
	file->driver_priv = c;
	spin_lock(&clients_lock);
	list_add_tail(&c->link, &clients);
	spin_unlock(&clients_lock);
	return 0;
}

static void testdrv_postclose(struct drm_device *dev, struct drm_file *file)
{
	struct client *c = file->driver_priv;

	spin_lock(&clients_lock);
	list_del(&c->link);
	spin_unlock(&clients_lock);
	kfree(c);
}

static int set_share_ioctl(struct drm_device *dev, void *data, struct drm_file *file)
{
	struct drm_testdrv_share *share = data;
	struct client *c = file->driver_priv;
	int i;

	for (i = 0; i < ENGINES; i++)
		if (share->permille[i] > 1000)
			return -EINVAL;
	spin_lock(&clients_lock);
	count_client(c);
	for (i = 0; i < ENGINES; i++)
		c->permille[i] = share->permille[i];
	c->resident_bytes = share->resident_bytes;
	spin_unlock(&clients_lock);
	return 0;
}

#define DRM_IOCTL_TESTDRV_SET_SHARE DRM_IOW(DRM_COMMAND_BASE + DRM_TESTDRV_SET_SHARE, struct drm_testdrv_share)

static const struct drm_ioctl_desc testdrv_ioctls[] = {
	DRM_IOCTL_DEF_DRV(TESTDRV_SET_SHARE, set_share_ioctl, DRM_RENDER_ALLOW),
};

/* A size in the largest unit that holds it whole, as the DRM core prints memory. */
static void print_size(struct drm_printer *p, const char *prefix, const char *stat, u64 sz)
{
	static const char *const units[] = { "", " KiB", " MiB" };
	unsigned int u;

	for (u = 0; u < ARRAY_SIZE(units) - 1; u++) {
		if (sz == 0 || !IS_ALIGNED(sz, SZ_1K))
			break;
		sz = div_u64(sz, SZ_1K);
	}
	drm_printf(p, "%s-%s-memory:\t%llu%s\n", prefix, stat, sz, units[u]);
}

static void show_client(struct drm_printer *p, struct drm_file *file)
{
	static const char *const panfrost_engines[ENGINES] = { "fragment", "vertex-tiler" };
	struct client *c = file->driver_priv;
	u64 engine_ns[ENGINES], cycles[ENGINES], resident;
	bool time, cyc, active;
	unsigned long cur = testdrv_cur_hz(), top = testdrv_top_hz();
	int i, engines = panthor_form ? 1 : ENGINES;

	spin_lock(&clients_lock);
	count_client(c);
	memcpy(engine_ns, c->engine_ns, sizeof(engine_ns));
	memcpy(cycles, c->cycles, sizeof(cycles));
	resident = c->resident_bytes;
	active = c->permille[0] || c->permille[1];
	time = counts_time();
	cyc = counts_cycles();
	spin_unlock(&clients_lock);

	for (i = 0; i < engines; i++) {
		const char *name = panthor_form ? "panthor" : panfrost_engines[i];

		if (time)
			drm_printf(p, "drm-engine-%s:\t%llu ns\n", name, engine_ns[i]);
		if (cyc)
			drm_printf(p, "drm-cycles-%s:\t%llu\n", name, cycles[i]);
		drm_printf(p, "drm-maxfreq-%s:\t%lu Hz\n", name, top);
		drm_printf(p, "drm-curfreq-%s:\t%lu Hz\n", name, cur);
	}
	if (panthor_form) {
		print_size(p, "panthor", "resident", PANTHOR_INTERNAL_BYTES);
		print_size(p, "panthor", "active", active ? PANTHOR_INTERNAL_BYTES : 0);
	}
	/* Buffers of the client's own, none shared, none purgeable. */
	print_size(p, "drm", "total", resident);
	print_size(p, "drm", "shared", 0);
	print_size(p, "drm", "active", active ? resident : 0);
	print_size(p, "drm", "resident", resident);
	print_size(p, "drm", "purgeable", 0);
}

#if CORE_FDINFO
#define SHOW_FDINFO drm_show_fdinfo
#else
static void testdrv_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct drm_file *file = f->private_data;
	struct drm_printer p = drm_seq_file_printer(m);
	struct client *c = file->driver_priv;

	drm_printf(&p, "drm-driver:\t%s\n", file->minor->dev->driver->name);
	drm_printf(&p, "drm-client-id:\t%llu\n", c->id);
	show_client(&p, file);
}
#define SHOW_FDINFO testdrv_show_fdinfo
#endif

/* No buffers to map: the DRM core's file operations without GEM's mmap. */
static const struct file_operations testdrv_fops = {
	.owner = THIS_MODULE,
	.open = drm_open,
	.release = drm_release,
	.unlocked_ioctl = drm_ioctl,
	.compat_ioctl = drm_compat_ioctl,
	.poll = drm_poll,
	.read = drm_read,
	.llseek = noop_llseek,
	.show_fdinfo = SHOW_FDINFO,
#ifdef FOP_UNSIGNED_OFFSET
	/* The DRM core refuses to open a file whose offsets could go negative. */
	.fop_flags = FOP_UNSIGNED_OFFSET,
#endif
};

static struct drm_driver testdrv_driver = {
	.driver_features = DRIVER_RENDER,
	.open = testdrv_open,
	.postclose = testdrv_postclose,
	.ioctls = testdrv_ioctls,
	.num_ioctls = ARRAY_SIZE(testdrv_ioctls),
	.fops = &testdrv_fops,
	.debugfs_init = testdrv_debugfs_init,
#if CORE_FDINFO
	.show_fdinfo = show_client,
#endif
	.desc = "stand-in GPU for tests",
	.date = "20240101",
	.major = 1,
};

int testdrv_drm_add(struct device *dev)
{
	int err;

	if (!fdinfo || !*fdinfo)
		return 0;
	if (!strcmp(fdinfo, "panthor"))
		panthor_form = true;
	else if (!strcmp(fdinfo, "panfrost"))
		panthor_form = false;
	else
		return -EINVAL;
	testdrv_driver.name = panthor_form ? "panthor" : "panfrost";
	profiling = 0;
	/* devm puts the device when the platform device goes. */
	gpu = devm_drm_dev_alloc(dev, &testdrv_driver, struct testdrv_drm, drm);
	if (IS_ERR(gpu)) {
		err = PTR_ERR(gpu);
		gpu = NULL;
		return err;
	}
	if (!profile_in_debugfs) {
		err = device_create_file(dev, &dev_attr_profiling);
		if (err)
			return err;
		profiling_file = true;
	}
	err = drm_dev_register(&gpu->drm, 0);
	if (err)
		return err;
	return 0;
}

void testdrv_drm_remove(struct device *dev)
{
	if (gpu && gpu->drm.registered)
		drm_dev_unregister(&gpu->drm);
	gpu = NULL;
	if (profiling_file)
		device_remove_file(dev, &dev_attr_profiling);
	profiling_file = false;
}
