// SPDX-License-Identifier: GPL-2.0
/*
 * A stand-in GPU for tests: publishes the nodes a monitor reads and writes
 * through the kernel's own devfreq core, OPP library, sysfs, misc device and
 * debugfs, on a platform device laid out as on a device-tree board
 * (soc@0/15000000.gpu) or an ACPI one (QTRV5000:00), or under any other
 * device and driver name with or without the misc device, the debugfs node
 * and core_mask, as boards on other drivers have them. Counters and masks are
 * steered through this module's parameters under /sys/module; the same
 * counters feed the simple_ondemand governor, so cur_freq follows the load.
 * The driver also holds a max-frequency PM QoS request of its own, as a
 * thermal cooling device does, moved through the parameter "cap", and a
 * min-frequency one, as a driver's or a boost's floor, moved through "floor".
 * It rests as panfrost and panthor do: runtime PM with a 50 ms autosuspend,
 * its devfreq device suspended with it and resumed with its counts afresh;
 * "rest" idles it and lets it suspend, and wakes it again. With "fdinfo" set
 * it also has a DRM device with a render node (testdrv_drm.c). Its heat, a
 * cooling device, an energy model and a thermal zone, is testdrv_thermal.c's.
 * Test code only: never part of a package.
 */
#include <linux/debugfs.h>
#include <linux/devfreq.h>
#include <linux/miscdevice.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/pm_opp.h>
#include <linux/pm_qos.h>
#include <linux/pm_runtime.h>
#include <linux/seq_file.h>
#include <linux/sort.h>
#include <linux/version.h>

#include "testdrv.h"
#include "testdrv_thermal.h"

#define DT_NAME "15000000.gpu"
#define ACPI_NAME "QTRV5000:00"
#define MAX_OPPS 16

static bool acpi;
module_param(acpi, bool, 0444);
MODULE_PARM_DESC(acpi, "lay the GPU out as the ACPI device " ACPI_NAME);

/*
 * Another board: the GPU's platform device under this name, at the platform
 * root as on most device-tree boards, bound to a driver of the given name
 * (what a board's driver/ link shows), polled every polling_ms. Boards on
 * the mainline drivers have no misc device, no debugfs node and no core_mask.
 */
static char *device;
module_param(device, charp, 0444);
MODULE_PARM_DESC(device, "the GPU's platform device name, at the platform root; default: one of the two layouts");
static char *driver = "gpu_testdrv";
module_param(driver, charp, 0444);
MODULE_PARM_DESC(driver, "the name the driver registers under");
static bool with_misc = true, with_debugfs = true, with_core_mask = true;
module_param(with_misc, bool, 0444);
module_param(with_debugfs, bool, 0444);
module_param(with_core_mask, bool, 0444);
static unsigned int polling_ms = 50;
module_param(polling_ms, uint, 0444);

static unsigned long opps[MAX_OPPS] = { 200000000, 400000000, 600000000, 800000000 };
static int opp_count = 4;
module_param_array(opps, ulong, &opp_count, 0444);
MODULE_PARM_DESC(opps, "the GPU's frequencies in Hz, any order");

static unsigned int busy = 375, idle = 625, protm;
module_param(busy, uint, 0644);
module_param(idle, uint, 0644);
module_param(protm, uint, 0644);

static unsigned long long debug_mask, desired_mask = 0x3ff, in_use_mask = 0xf, available_mask = 0x3ff;
module_param(debug_mask, ullong, 0644);
module_param(desired_mask, ullong, 0644);
module_param(in_use_mask, ullong, 0644);
module_param(available_mask, ullong, 0644);

/*
 * Other requests on the GPU's limits, held the way a cooling device holds a
 * cap or a driver a floor: devfreq reads every request on the device and
 * shows the lowest cap and the highest floor, while a write to max_freq or
 * min_freq moves only the user's own.
 */
struct other_request {
	unsigned long hz; /* the parameter's value; 0: none */
	bool upper;
	struct dev_pm_qos_request req;
};
static struct other_request cap_request = { .upper = true };
static struct other_request floor_request;

/* In kHz as the user's own requests are kept: a cap rounded up, a floor down. */
static s32 request_khz(const struct other_request *r)
{
	if (!r->hz)
		return r->upper ? PM_QOS_MAX_FREQUENCY_DEFAULT_VALUE : PM_QOS_MIN_FREQUENCY_DEFAULT_VALUE;
	return (s32)min_t(unsigned long, r->upper ? DIV_ROUND_UP(r->hz, 1000) : r->hz / 1000, S32_MAX);
}

static int request_set(const char *val, const struct kernel_param *kp)
{
	struct other_request *r = container_of((unsigned long *)kp->arg, struct other_request, hz);
	unsigned long hz;
	int err = kstrtoul(val, 0, &hz);

	if (err)
		return err;
	r->hz = hz;
	if (!dev_pm_qos_request_active(&r->req))
		return 0;
	err = dev_pm_qos_update_request(&r->req, request_khz(r));
	return err < 0 ? err : 0;
}

static int request_add(struct device *dev, struct other_request *r)
{
	return dev_pm_qos_add_request(dev, &r->req, r->upper ? DEV_PM_QOS_MAX_FREQUENCY : DEV_PM_QOS_MIN_FREQUENCY,
				      request_khz(r));
}

static const struct kernel_param_ops request_ops = {
	.set = request_set,
	.get = param_get_ulong,
};
module_param_cb(cap, &request_ops, &cap_request.hz, 0644);
MODULE_PARM_DESC(cap, "another request's cap on the GPU in Hz, as a cooling device's; 0: none");
module_param_cb(floor, &request_ops, &floor_request.hz, 0644);
MODULE_PARM_DESC(floor, "another request's floor on the GPU in Hz; 0: none");

static struct platform_device *soc_pdev, *gpu_pdev;
static struct dentry *debug_dir;
static unsigned long freq_table[MAX_OPPS];
static unsigned long cur_freq;
static struct devfreq *gpu_df;
static struct device *gpu_dev; /* set while runtime PM is enabled on it */

/*
 * The GPU's runtime PM, as panfrost and panthor have it: idle, the GPU
 * suspends 50 ms later, and its devfreq device with it (no polling, no
 * devfreq_monitor event); woken, it resumes with its counts afresh.
 */
static bool rest;

/*
 * The busy and total time since the last status, in nanoseconds as panfrost
 * and panthor count: the time split by the steered busy and idle shares,
 * all idle once the GPU goes to rest. Brought up to date at each status and
 * whenever the GPU goes idle or wakes.
 */
static DEFINE_SPINLOCK(count_lock);
static u64 busy_ns, total_ns;
static ktime_t counted_until;

static void count_time(void)
{
	ktime_t now = ktime_get();
	u64 d = ktime_to_ns(ktime_sub(now, counted_until));
	u64 b = READ_ONCE(rest) ? 0 : READ_ONCE(busy), i = READ_ONCE(idle);

	busy_ns += b + i ? mul_u64_u64_div_u64(d, b, b + i) : 0;
	total_ns += d;
	counted_until = now;
}

/* On resume the counts start afresh, as panfrost's and panthor's reset does. */
static void reset_counts(void)
{
	unsigned long flags;

	spin_lock_irqsave(&count_lock, flags);
	busy_ns = total_ns = 0;
	counted_until = ktime_get();
	spin_unlock_irqrestore(&count_lock, flags);
}

static int rest_set(const char *val, const struct kernel_param *kp)
{
	bool was = rest;
	unsigned long flags;
	int err;

	spin_lock_irqsave(&count_lock, flags);
	count_time();
	err = param_set_bool(val, kp);
	spin_unlock_irqrestore(&count_lock, flags);
	if (err || !gpu_dev || rest == was)
		return err;
	if (rest) {
		pm_runtime_mark_last_busy(gpu_dev);
		pm_runtime_put_autosuspend(gpu_dev);
		return 0;
	}
	err = pm_runtime_resume_and_get(gpu_dev);
	return err < 0 ? err : 0;
}

static const struct kernel_param_ops rest_ops = {
	.set = rest_set,
	.get = param_get_bool,
};
module_param_cb(rest, &rest_ops, &rest, 0644);
MODULE_PARM_DESC(rest, "1: the GPU goes idle and runtime-suspends 50 ms later; 0: it wakes and works");

static int gpu_target(struct device *dev, unsigned long *freq, u32 flags)
{
	struct dev_pm_opp *opp = devfreq_recommended_opp(dev, freq, flags);

	if (IS_ERR(opp))
		return PTR_ERR(opp);
	dev_pm_opp_put(opp);
	cur_freq = *freq;
	return 0;
}

static int gpu_get_dev_status(struct device *dev, struct devfreq_dev_status *stat)
{
	unsigned long flags;

	spin_lock_irqsave(&count_lock, flags);
	count_time();
	stat->busy_time = busy_ns;
	stat->total_time = total_ns;
	busy_ns = total_ns = 0;
	spin_unlock_irqrestore(&count_lock, flags);
	stat->current_frequency = cur_freq;
	return 0;
}

static int gpu_runtime_suspend(struct device *dev)
{
	if (gpu_df)
		return devfreq_suspend_device(gpu_df);
	return 0;
}

static int gpu_runtime_resume(struct device *dev)
{
	reset_counts();
	if (gpu_df)
		return devfreq_resume_device(gpu_df);
	return 0;
}

static const struct dev_pm_ops gpu_pm_ops = {
	SET_RUNTIME_PM_OPS(gpu_runtime_suspend, gpu_runtime_resume, NULL)
};

/* Held while the GPU works; with "rest" set, let go. */
static void gpu_pm_start(struct device *dev)
{
	pm_runtime_set_active(dev);
	pm_runtime_set_autosuspend_delay(dev, 50);
	pm_runtime_use_autosuspend(dev);
	pm_runtime_get_noresume(dev);
	pm_runtime_enable(dev);
	gpu_dev = dev;
	if (rest) {
		pm_runtime_mark_last_busy(dev);
		pm_runtime_put_autosuspend(dev);
	}
}

/* A devfreq device left suspended is removed all the same, by devm after this. */
static void gpu_pm_stop(struct device *dev)
{
	if (gpu_dev) {
		gpu_dev = NULL;
		pm_runtime_disable(dev);
		pm_runtime_dont_use_autosuspend(dev);
		if (!rest)
			pm_runtime_put_noidle(dev);
	}
	gpu_df = NULL;
}

unsigned long testdrv_cur_hz(void)
{
	return READ_ONCE(cur_freq);
}

unsigned long testdrv_top_hz(void)
{
	return freq_table[0];
}

static int gpu_get_cur_freq(struct device *dev, unsigned long *freq)
{
	*freq = cur_freq;
	return 0;
}

static struct devfreq_dev_profile gpu_profile = {
	.polling_ms = 50,
	.target = gpu_target,
	.get_dev_status = gpu_get_dev_status,
	.get_cur_freq = gpu_get_cur_freq,
};

static struct devfreq_simple_ondemand_data ondemand = {
	.upthreshold = 90,
	.downdifferential = 5,
};

static ssize_t core_mask_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf,
			  "Current debug core mask : 0x%llX\n"
			  "Current desired core mask : 0x%llX\n"
			  "Current in use core mask : 0x%llX\n"
			  "Available core mask : 0x%llX\n",
			  READ_ONCE(debug_mask), READ_ONCE(desired_mask), READ_ONCE(in_use_mask),
			  READ_ONCE(available_mask));
}
static DEVICE_ATTR_RO(core_mask);

static int dvfs_utilization_show(struct seq_file *m, void *unused)
{
	seq_printf(m, "busy_time: %u idle_time: %u protm_time: %u\n", READ_ONCE(busy), READ_ONCE(idle),
		   READ_ONCE(protm));
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(dvfs_utilization);

static const struct file_operations mali_fops = {
	.owner = THIS_MODULE,
};

static struct miscdevice mali_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "mali0",
	.fops = &mali_fops,
};

static int cmp_desc(const void *a, const void *b)
{
	unsigned long x = *(const unsigned long *)a, y = *(const unsigned long *)b;

	return x < y ? 1 : x > y ? -1 : 0;
}

/*
 * The OPP table belongs to the device by its address, not its life: left
 * behind at unload, a later device that happens to get the same address
 * would find the earlier load's frequencies in it.
 */
static void gpu_remove_opps(void *dev)
{
	dev_pm_opp_remove_all_dynamic(dev);
}

static void gpu_teardown(struct platform_device *pdev);

static int gpu_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct devfreq *df;
	int i, err;

	if (opp_count < 1)
		return -EINVAL;
	/* GPU drivers commonly list their table from the top down. */
	memcpy(freq_table, opps, sizeof(freq_table[0]) * opp_count);
	sort(freq_table, opp_count, sizeof(freq_table[0]), cmp_desc, NULL);
	/* Undone after the devfreq device, which devm removes first. */
	err = devm_add_action(dev, gpu_remove_opps, dev);
	if (err)
		return err;
	for (i = 0; i < opp_count; i++) {
		err = dev_pm_opp_add(dev, freq_table[i], 900000);
		if (err)
			return err;
	}
	cur_freq = freq_table[0];
	gpu_profile.initial_freq = freq_table[0];
	gpu_profile.freq_table = freq_table;
	gpu_profile.max_state = opp_count;
	gpu_profile.polling_ms = polling_ms;

	reset_counts();
	df = devm_devfreq_add_device(dev, &gpu_profile, DEVFREQ_GOV_SIMPLE_ONDEMAND, &ondemand);
	if (IS_ERR(df))
		return PTR_ERR(df);
	gpu_df = df;
	/* On the devfreq device's parent, where devfreq looks for requests. */
	err = request_add(dev, &cap_request);
	if (err < 0)
		return err;
	err = request_add(dev, &floor_request);
	if (err < 0)
		goto remove_cap;
	if (with_core_mask) {
		err = device_create_file(dev, &dev_attr_core_mask);
		if (err)
			goto remove_request;
	}
	if (with_misc) {
		mali_misc.parent = dev;
		err = misc_register(&mali_misc);
		if (err)
			goto remove_file;
	}
	if (with_debugfs) {
		debug_dir = debugfs_create_dir("mali0", NULL);
		debugfs_create_file("dvfs_utilization", 0444, debug_dir, NULL, &dvfs_utilization_fops);
	}
	err = testdrv_thermal_add(dev, df, freq_table, opp_count);
	if (err)
		goto remove_debugfs;
	gpu_pm_start(dev);
	err = testdrv_drm_add(dev);
	if (err)
		gpu_teardown(pdev);
	return err;

remove_debugfs:
	debugfs_remove_recursive(debug_dir);
	if (with_misc)
		misc_deregister(&mali_misc);
remove_file:
	if (with_core_mask)
		device_remove_file(dev, &dev_attr_core_mask);
remove_request:
	dev_pm_qos_remove_request(&floor_request.req);
remove_cap:
	dev_pm_qos_remove_request(&cap_request.req);
	gpu_df = NULL;
	return err;
}

static void gpu_teardown(struct platform_device *pdev)
{
	testdrv_drm_remove(&pdev->dev);
	testdrv_thermal_remove(&pdev->dev);
	gpu_pm_stop(&pdev->dev);
	debugfs_remove_recursive(debug_dir);
	if (with_misc)
		misc_deregister(&mali_misc);
	if (with_core_mask)
		device_remove_file(&pdev->dev, &dev_attr_core_mask);
	dev_pm_qos_remove_request(&floor_request.req);
	dev_pm_qos_remove_request(&cap_request.req);
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 11, 0)
static void gpu_remove(struct platform_device *pdev)
{
	gpu_teardown(pdev);
}
#else
static int gpu_remove(struct platform_device *pdev)
{
	gpu_teardown(pdev);
	return 0;
}
#endif

/* The last named entry takes the name given in "device". */
static struct platform_device_id gpu_ids[] = {
	{ DT_NAME },
	{ ACPI_NAME },
	{ "" },
	{},
};
MODULE_DEVICE_TABLE(platform, gpu_ids);

static struct platform_driver gpu_driver = {
	.probe = gpu_probe,
	.remove = gpu_remove,
	.id_table = gpu_ids,
	.driver = {
		.pm = &gpu_pm_ops,
	},
};

static int __init gpu_testdrv_init(void)
{
	const char *name = device && *device ? device : acpi ? ACPI_NAME : DT_NAME;
	int err;

	if (strscpy(gpu_ids[2].name, name, sizeof(gpu_ids[2].name)) < 0 || !driver || !*driver)
		return -EINVAL;
	gpu_driver.driver.name = driver;
	err = platform_driver_register(&gpu_driver);
	if (err)
		return err;
	if (!acpi && !(device && *device)) {
		soc_pdev = platform_device_register_simple("soc@0", PLATFORM_DEVID_NONE, NULL, 0);
		if (IS_ERR(soc_pdev)) {
			err = PTR_ERR(soc_pdev);
			goto unregister_driver;
		}
	}
	gpu_pdev = platform_device_alloc(name, PLATFORM_DEVID_NONE);
	if (!gpu_pdev) {
		err = -ENOMEM;
		goto unregister_soc;
	}
	if (soc_pdev)
		gpu_pdev->dev.parent = &soc_pdev->dev;
	err = platform_device_add(gpu_pdev);
	if (err) {
		platform_device_put(gpu_pdev);
		goto unregister_soc;
	}
	return 0;

unregister_soc:
	if (soc_pdev)
		platform_device_unregister(soc_pdev);
unregister_driver:
	platform_driver_unregister(&gpu_driver);
	return err;
}

static void __exit gpu_testdrv_exit(void)
{
	platform_device_unregister(gpu_pdev);
	if (soc_pdev)
		platform_device_unregister(soc_pdev);
	platform_driver_unregister(&gpu_driver);
}

module_init(gpu_testdrv_init);
module_exit(gpu_testdrv_exit);
MODULE_DESCRIPTION("Stand-in GPU publishing devfreq, core_mask and dvfs_utilization for tests");
MODULE_LICENSE("GPL");
