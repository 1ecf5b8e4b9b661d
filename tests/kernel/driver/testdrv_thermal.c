// SPDX-License-Identifier: GPL-2.0
/*
 * The stand-in GPU's heat, as a board's thermal framework sees a GPU: its
 * devfreq device registered as a cooling device ("devfreq-<device>", state
 * k capping it at the k-th highest frequency through the cooling device's
 * own PM QoS request), an energy model whose power at each frequency the
 * parameter "powers" gives, and a thermal zone of the driver's own whose
 * temperature a test sets ("temp", or the zone's emul_temp), bound to that
 * cooling device at its passive trip under the default governor. Each piece
 * is off unless its parameter asks for it, so a load without them publishes
 * nothing of the thermal framework.
 */
#include <linux/devfreq.h>
#include <linux/devfreq_cooling.h>
#include <linux/energy_model.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/thermal.h>
#include <linux/version.h>

#include "testdrv_thermal.h"

#define MAX_STATES 16

static bool cooling;
module_param(cooling, bool, 0444);
MODULE_PARM_DESC(cooling, "register the GPU's devfreq device as a cooling device");

static unsigned int powers[MAX_STATES];
static int power_count;
module_param_array(powers, uint, &power_count, 0444);
MODULE_PARM_DESC(powers, "an energy model: the power in microwatts at each frequency, from the lowest up; none: no model");

static char *zone_type;
module_param_named(zone, zone_type, charp, 0444);
MODULE_PARM_DESC(zone, "a thermal zone of this type, bound to the cooling device at its passive trip; none: no zone");

static int passive_mc = 70000;
module_param_named(trip, passive_mc, int, 0444);
MODULE_PARM_DESC(trip, "the zone's passive trip in millidegrees Celsius; 0: none");

static int critical_mc;
module_param_named(critical, critical_mc, int, 0444);
MODULE_PARM_DESC(critical, "a critical trip after the passive one, in millidegrees Celsius; 0: none");

/*
 * Without polling the zone is read only when its temperature is set, so each
 * change moves the governor once and a steady temperature moves nothing.
 */
static unsigned int zone_polling_ms;
module_param(zone_polling_ms, uint, 0444);
MODULE_PARM_DESC(zone_polling_ms, "how often the zone is read, passive or not; 0: only when its temperature is set");

static DEFINE_MUTEX(zone_lock);
static struct thermal_zone_device *tz;
static struct thermal_cooling_device *cdev;
static struct thermal_trip trips[2];
static int trip_count;

static int temp_mc = 40000;

/* A new temperature is the zone's at once, as a sensor's interrupt makes it. */
static int temp_set(const char *val, const struct kernel_param *kp)
{
	int err = param_set_int(val, kp);

	if (err)
		return err;
	mutex_lock(&zone_lock);
	if (tz)
		thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
	mutex_unlock(&zone_lock);
	return 0;
}

static const struct kernel_param_ops temp_ops = {
	.set = temp_set,
	.get = param_get_int,
};
module_param_cb(temp, &temp_ops, &temp_mc, 0644);
MODULE_PARM_DESC(temp, "the zone's temperature in millidegrees Celsius");

static int zone_get_temp(struct thermal_zone_device *z, int *temp)
{
	*temp = READ_ONCE(temp_mc);
	return 0;
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 12, 0)
static bool zone_should_bind(struct thermal_zone_device *z, const struct thermal_trip *t,
			     struct thermal_cooling_device *c, struct cooling_spec *spec)
{
	return c == cdev && t->type == THERMAL_TRIP_PASSIVE;
}

static struct thermal_zone_device_ops zone_ops = {
	.get_temp = zone_get_temp,
	.should_bind = zone_should_bind,
};
#else
/* Before the core kept the trips itself, it asked the zone for each. */
static int zone_get_trip_type(struct thermal_zone_device *z, int i, enum thermal_trip_type *type)
{
	if (i < 0 || i >= trip_count)
		return -EINVAL;
	*type = trips[i].type;
	return 0;
}

static int zone_get_trip_temp(struct thermal_zone_device *z, int i, int *temp)
{
	if (i < 0 || i >= trip_count)
		return -EINVAL;
	*temp = trips[i].temperature;
	return 0;
}

static int passive_trip(void)
{
	int i;

	for (i = 0; i < trip_count; i++)
		if (trips[i].type == THERMAL_TRIP_PASSIVE)
			return i;
	return -1;
}

static int zone_bind(struct thermal_zone_device *z, struct thermal_cooling_device *c)
{
	int i = passive_trip();

	if (c != cdev || i < 0)
		return 0;
	return thermal_zone_bind_cooling_device(z, i, c, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT,
						THERMAL_WEIGHT_DEFAULT);
}

static int zone_unbind(struct thermal_zone_device *z, struct thermal_cooling_device *c)
{
	int i = passive_trip();

	if (c != cdev || i < 0)
		return 0;
	return thermal_zone_unbind_cooling_device(z, i, c);
}

static struct thermal_zone_device_ops zone_ops = {
	.get_temp = zone_get_temp,
	.get_trip_type = zone_get_trip_type,
	.get_trip_temp = zone_get_trip_temp,
	.bind = zone_bind,
	.unbind = zone_unbind,
};
#endif

/* The GPU's frequencies in Hz from the top down, as the devfreq profile has them. */
static const unsigned long *freqs;
static int freq_count;

/*
 * The energy model asks for the lowest state at or above *khz, walking up
 * from 0; "powers" lists the states from the lowest frequency up.
 */
static int em_active_power(struct device *dev, unsigned long *power, unsigned long *khz)
{
	int i;

	for (i = freq_count - 1; i >= 0; i--) {
		if (freqs[i] / 1000 >= *khz) {
			*khz = freqs[i] / 1000;
			*power = powers[freq_count - 1 - i];
			return 0;
		}
	}
	return -ERANGE;
}

static struct em_data_callback em_cb = EM_DATA_CB(em_active_power);

static int zone_add(void)
{
	unsigned int delay = zone_polling_ms;
	int err;

	trip_count = 0;
	if (passive_mc)
		trips[trip_count++] = (struct thermal_trip){ .temperature = passive_mc, .type = THERMAL_TRIP_PASSIVE };
	if (critical_mc)
		trips[trip_count++] = (struct thermal_trip){ .temperature = critical_mc, .type = THERMAL_TRIP_CRITICAL };
	mutex_lock(&zone_lock);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 12, 0)
	tz = thermal_zone_device_register_with_trips(zone_type, trips, trip_count, NULL, &zone_ops, NULL, delay,
						     delay);
#else
	tz = thermal_zone_device_register_with_trips(zone_type, trips, trip_count, 0, NULL, &zone_ops, NULL, delay,
						     delay);
#endif
	if (IS_ERR(tz)) {
		err = PTR_ERR(tz);
		tz = NULL;
	} else {
		err = thermal_zone_device_enable(tz);
	}
	mutex_unlock(&zone_lock);
	return err;
}

int testdrv_thermal_add(struct device *dev, struct devfreq *df, const unsigned long *freq_table, int count)
{
	int err;

	freqs = freq_table;
	freq_count = count;
	if (power_count) {
		if (power_count != count)
			return -EINVAL;
		err = em_dev_register_perf_domain(dev, count, &em_cb, NULL, true);
		if (err)
			return err;
	}
	if (cooling) {
		/* It takes the energy model registered on the GPU's device, if any. */
		cdev = devfreq_cooling_register(df);
		if (IS_ERR(cdev)) {
			err = PTR_ERR(cdev);
			cdev = NULL;
			goto undo;
		}
	}
	if (zone_type && *zone_type) {
		err = zone_add();
		if (err)
			goto undo;
	}
	return 0;

undo:
	testdrv_thermal_remove(dev);
	return err;
}

/* The zone goes first, letting go of the cooling device bound to it. */
void testdrv_thermal_remove(struct device *dev)
{
	mutex_lock(&zone_lock);
	if (tz)
		thermal_zone_device_unregister(tz);
	tz = NULL;
	mutex_unlock(&zone_lock);
	/* Takes the energy model with it. */
	if (cdev)
		devfreq_cooling_unregister(cdev);
	cdev = NULL;
	em_dev_unregister_perf_domain(dev);
}
