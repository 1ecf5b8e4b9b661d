# The GPU's heat on the real kernel, sourced by scenarios.sh (its helpers and
# layout variables): the test driver's devfreq device as a cooling device
# with an energy model, and a thermal zone of the driver's own bound to it
# at a passive trip under step_wise, whose temperature the scenario sets
# through the driver's "temp" parameter or the zone's emul_temp. The kernel
# itself caps the GPU as the temperature passes the trip; the tool's
# records, summary and metrics are held against the kernel's own account.

ZONE_TYPE=gpu-thermal
# Microwatts at 200, 400, 600 and 800 MHz, the energy model's order.
POWERS=100000,220000,380000,600000
HOT_ARGS="cooling=1 powers=$POWERS zone=$ZONE_TYPE trip=70000"

# The directory under /sys/class/thermal named $1N whose type reads $2.
thermal_dir() {
	for d in /sys/class/thermal/$1*; do
		[ "$(cat "$d/type" 2>/dev/null)" = "$2" ] && { echo "$d"; return 0; }
	done
	return 1
}
find_heat() {
	TZONE=$(thermal_dir thermal_zone $ZONE_TYPE) && CDEV=$(thermal_dir cooling_device "devfreq-$D")
}
cooling_state() { cat $CDEV/cur_state; }
cooling_state_is() { [ "$(cooling_state)" = "$1" ]; }
max_freq_is() { [ "$(cat $MAX)" = "$1" ]; }

# The kernel updates the zone as the parameter is written; the cooling
# device follows within the write.
heat() { echo "$1" >$PAR/temp; }

# The kernel's own time in the cooling states above 0, in ms.
capped_ms() { awk '$1 != "state0" { n += $2 } END { print n + 0 }' "$1"; }

# Lowers the temperature below the trip 5 degrees at a time, each held for
# $1 s, until the cooling device lets go (step_wise on 6.1 lets go one
# state per fall, on 6.12 all at once); adds each temperature and state to
# TEMPS and STATES.
cool_down() {
	t=65000
	while ! cooling_state_is 0 && [ $t -ge 40000 ]; do
		heat $t
		TEMPS="$TEMPS $((t / 1000))"
		STATES="$STATES $(cooling_state)"
		sleep "$1"
		t=$((t - 5000))
	done
	cooling_state_is 0
}

# Sets $1 millidegrees, waits for the state $2 and holds it for $3 s;
# adds both to TEMPS and STATES.
hold() {
	heat "$1"
	wait_until cooling_state_is "$2" || return 1
	TEMPS="$TEMPS $(($1 / 1000))"
	STATES="$STATES $2"
	sleep "$3"
}

# The value of key $1 in JSON text $2 (each key is unique where it is used).
json_value() { sed -n "s/.*\"$1\":\([^,}]*\).*/\1/p" "$2" | tr -d '"'; }
# The runs of key $1's values over the JSON records in $2, nulls left out.
json_runs() { sed -n "s/.*\"$1\":\([^,}]*\).*/\1/p" "$2" | grep -v null | awk '{ printf "%g\n", $1 }' | uniq | tr '\n' ' '; }

# A family's value in the metrics file, its labels whatever they are.
metric() { sed -n "s/^$1{[^}]*} //p; s/^$1 //p" /tmp/heat.prom; }

# -- the driver's thermal pieces as the kernel publishes them, and the
#    kernel's cap following the temperature past the trip and back; a load
#    without the thermal parameters publishes none of them
scenario_thermal_nodes() {
	n=thermal_zone_cooling_device_energy_model
	load || return
	other=$(ls /sys/class/thermal | tr '\n' ' ')
	load $HOT_ARGS || return
	find_heat || { fail $n "no zone $ZONE_TYPE or cooling device devfreq-$D: $(ls /sys/class/thermal | tr '\n' ' ')"; return; }
	zone="$(cat $TZONE/temp) $(cat $TZONE/trip_point_0_temp) $(cat $TZONE/trip_point_0_type) $(cat $TZONE/policy)"
	bound="$(readlink -f $TZONE/cdev0) $(cat $TZONE/cdev0_trip_point)"
	cdev="$(cat $CDEV/cur_state) $(cat $CDEV/max_state) $(cut -f1 $CDEV/stats/time_in_state_ms | tr '\n' ' ')"
	em=
	for khz in 200000 400000 600000 800000; do
		ps=/sys/kernel/debug/energy_model/$D/ps:$khz
		em="$em$(cat $ps/frequency 2>/dev/null):$(cat $ps/power 2>/dev/null) "
	done
	# Past the trip and up, through the driver's temperature and then the
	# kernel's emulated one; back under the trip, the cooling device lets go.
	heated=
	for t in 75000 80000; do
		heat $t
		heated="$heated$(cat $TZONE/temp):$(cooling_state):$(cat $MAX) "
	done
	echo 85000 >$TZONE/emul_temp
	heated="$heated$(cat $TZONE/temp):$(cooling_state):$(cat $MAX)"
	sleep 0.2
	capped=$(capped_ms $CDEV/stats/time_in_state_ms)
	echo 0 >$TZONE/emul_temp
	STATES=
	cool_down 0
	cooled="$(cooling_state):$(cat $MAX) through$STATES"
	if [ -n "$other" ]; then
		fail $n "without the thermal parameters: $other"
	elif [ "$zone" != "40000 70000 passive step_wise" ]; then
		fail $n "zone: temp, trip, its type, policy [$zone]"
	elif [ "$bound" != "$(readlink -f $CDEV) 0" ]; then
		fail $n "cdev0 [$bound], not $CDEV at trip 0"
	elif [ "$cdev" != "0 3 state0 state1 state2 state3 " ]; then
		fail $n "cooling device: cur_state, max_state, stats [$cdev]"
	elif [ "$em" != "200000:100000 400000:220000 600000:380000 800000:600000 " ]; then
		fail $n "energy model kHz:uW [$em]"
	elif [ "$heated" != "75000:1:600000000 80000:2:400000000 85000:3:200000000" ]; then
		fail $n "heated, temp:state:max_freq [$heated]"
	elif [ "${cooled%% *}" != "0:800000000" ]; then
		fail $n "cooled, state:max_freq [$cooled]"
	elif [ "$capped" -lt 150 ]; then
		fail $n "the kernel counted $capped ms in the cooling states"
	else
		pass $n
	fi
}

# -- a run in which the temperature passes the trip and falls back: the
#    summary's time capped by the cooling device within 1 s of the kernel's
#    own account, the records' cooling_state and temp_c following the
#    kernel's, the energy estimate within 1 % of the model's power x busy
#    share x interval summed here from the records, the metrics saying the
#    same, and the board as it began
scenario_thermal_run() {
	n=thermal_run_capped_by_the_cooling_device
	load_on_performance $HOT_ARGS || return
	find_heat || { fail $n "no zone or cooling device"; return; }
	cp $CDEV/stats/time_in_state_ms /tmp/tis0
	rm -f /tmp/heat.jsonl /tmp/heat.prom
	start_with $OUT -i 50 -f json -o /tmp/heat.jsonl -m /tmp/heat.prom --summary=json
	wait_rows $OUT 3 || { fail $n "no rows"; stop KILL $PID; return; }
	TEMPS=40 STATES=0
	sleep 1.5
	hold 75000 1 2 && hold 80000 2 2 && cool_down 2
	cooled=$?
	stop INT $PID
	cp $CDEV/stats/time_in_state_ms /tmp/tis1
	kernel_ms=$(($(capped_ms /tmp/tis1) - $(capped_ms /tmp/tis0)))
	tr '\r' '\n' <$OUT | grep '^{' | tail -n 1 >/tmp/summary
	by_cooling=$(json_value cooling_device_s /tmp/summary)
	cap_hz=$(json_value cooling_device_cap_hz /tmp/summary)
	# The cooling device's is the only cap on the GPU in this run.
	others="$(json_value another_request_s /tmp/summary) $(json_value unknown_s /tmp/summary)"
	joules=$(json_value joules /tmp/summary)
	heat_figures="$(json_value temp_max_c /tmp/summary) $(json_value passive_trip_c /tmp/summary) $(json_value margin_c /tmp/summary)"
	states=$(json_runs cooling_state /tmp/heat.jsonl)
	temps=$(json_runs temp_c /tmp/heat.jsonl)
	# Each record's interval (from the one before) at its frequency's power
	# and its busy share.
	summed=$(sed 's/[{}"]//g' /tmp/heat.jsonl | awk -F, -v powers="$POWERS" '
		BEGIN { split(powers, p, ","); uw[200000000] = p[1]; uw[400000000] = p[2]; uw[600000000] = p[3]; uw[800000000] = p[4] }
		{
			for (i = 1; i <= NF; i++) { split($i, kv, ":"); v[kv[1]] = kv[2] }
			if (seen && v["util_pct"] != "null" && v["cur_freq_hz"] != "null")
				j += (v["mono_ns"] - last) / 1e9 * uw[v["cur_freq_hz"]] / 1e6 * v["util_pct"] / 100
			last = v["mono_ns"]; seen = 1
		}
		END { printf "%.6f", j }')
	metrics="$(metric mali_gpu_cooling_state) $(metric mali_gpu_cooling_max_state) $(metric mali_gpu_temperature_celsius)"
	energy_metric=$(metric mali_gpu_energy_estimate_joules_total)
	verdict=$(awk -v s="$by_cooling" -v k="$kernel_ms" -v j="$joules" -v e="$summed" -v m="$energy_metric" \
		-v h="$heat_figures" -v g="$metrics" -v t="${TEMPS##* }" -v o="$others" 'BEGIN {
		d = s * 1000 - k; if (d < 0) d = -d
		if (s == "" || d > 1000) printf "capped by the cooling device: summary %s s, kernel %d ms; ", s, k
		if (k < 3000) printf "the kernel counted only %d ms capped; ", k
		d = j - e; if (d < 0) d = -d
		if (j == "" || e <= 0 || d > e / 100) printf "energy: summary %s J, summed from the records %s J; ", j, e
		d = m - j; if (d < 0) d = -d
		if (m == "" || d > j / 100) printf "energy metric %s J; ", m
		split(o, f, " ")
		if (f[1] == "" || f[1] != 0 || f[2] == "" || f[2] != 0) printf "capped by another request, unknown [%s]; ", o
		split(h, f, " ")
		if (f[1] != 80 || f[2] != 70 || f[3] != -10) printf "temp_max_c, passive_trip_c, margin_c [%s]; ", h
		split(g, f, " ")
		if (f[1] != 0 || f[2] != 3 || f[3] != t) printf "metrics cooling state, max state, temperature [%s]; ", g
	}')
	echo "THERMAL $layout: kernel $kernel_ms ms capped, records sum $summed J; summary $(cat /tmp/summary)"
	if [ "$cooled" != 0 ]; then
		fail $n "the cooling device never let go: states$STATES" /tmp/summary
	elif [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ]; then
		fail $n "status $STATUS, after: $(settings), before: $before"
	elif [ -n "$verdict" ]; then
		fail $n "$verdict" /tmp/summary
	elif [ "$cap_hz" != 400000000 ]; then
		fail $n "cap reached [$cap_hz], not 400000000" /tmp/summary
	elif [ "$states" != "$STATES " ] || [ "$temps" != "$TEMPS " ]; then
		fail $n "records' cooling_state [$states], temp_c [$temps]; the kernel's [$STATES ], [$TEMPS ]"
	else
		pass $n
	fi
}

# -- started while the cooling device holds the GPU down and stopped while
#    it still does: the board reads as it began, and once the temperature
#    falls the kernel lifts its cap, since the restore kept none of it as
#    the user's own
scenario_thermal_hot_at_stop() {
	n=thermal_cap_lifts_after_the_run
	load $HOT_ARGS || return
	echo performance >$GOV
	find_heat || { fail $n "no zone or cooling device"; return; }
	heat 75000
	before=$(settings)
	start $OUT
	wait_rows $OUT 2 || { fail $n "no rows"; stop KILL $PID; return; }
	first=$(settings)
	heat 80000
	r=$(rows $OUT)
	wait_rows $OUT $((r + 3))
	second=$(settings)
	stop TERM $PID
	at_end=$(settings)
	cool_down 0
	if [ "$before" != "performance 600000000 200000000" ] ||
		[ "$first $second" != "simple_ondemand 600000000 600000000 simple_ondemand 400000000 400000000" ]; then
		fail $n "before: $before, while running: $first, then $second"
	elif [ "$STATUS" != 0 ] || [ "$at_end" != "performance 400000000 200000000" ]; then
		fail $n "status $STATUS, at the end: $at_end"
	elif ! wait_until max_freq_is 800000000 || [ "$(settings)" != "$UNCAPPED" ]; then
		fail $n "cooled down (state $(cooling_state)): $(settings)"
	else
		pass $n
	fi
}

# -- a zone with a critical trip alone and no cooling device (as mainline
#    RK3588's gpu-thermal): found by its type, its temperature in the
#    records and the summary, no cooling state, no passive trip, no margin,
#    nothing counted as capped by cooling
scenario_thermal_critical_only() {
	n=thermal_zone_without_cooling_device
	load_on_performance zone=$ZONE_TYPE trip=0 critical=95000 || return
	TZONE=$(thermal_dir thermal_zone $ZONE_TYPE) || { fail $n "no zone: $(ls /sys/class/thermal | tr '\n' ' ')"; return; }
	heat 52000
	rm -f /tmp/crit.jsonl
	start_with $OUT -n 8 -i 100 -f json -o /tmp/crit.jsonl --summary=json
	wait $PID
	STATUS=$?
	tr '\r' '\n' <$OUT | grep '^{' | tail -n 1 >/tmp/summary
	trips="$(cat $TZONE/trip_point_0_type) $(ls /sys/class/thermal | grep -c cooling_device)"
	figures="$(json_value zone /tmp/summary) $(json_value temp_max_c /tmp/summary) $(json_value passive_trip_c /tmp/summary) $(json_value margin_c /tmp/summary) $(json_value cooling_device_s /tmp/summary)"
	temps=$(json_runs temp_c /tmp/crit.jsonl)
	states=$(sed -n 's/.*"cooling_state":\([^,}]*\).*/\1/p' /tmp/crit.jsonl | sort -u | tr '\n' ' ')
	if [ "$trips" != "critical 0" ]; then
		fail $n "the zone's first trip and the cooling devices [$trips]"
	elif [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ]; then
		fail $n "status $STATUS, after: $(settings), before: $before"
	elif [ "$figures" != "$ZONE_TYPE 52.0 null null 0.000" ]; then
		fail $n "summary: zone, temp_max_c, passive_trip_c, margin_c, cooling_device_s [$figures]" /tmp/summary
	elif [ "$temps" != "52 " ] || [ "$states" != "null " ]; then
		fail $n "records' temp_c [$temps], cooling_state [$states]"
	else
		pass $n
	fi
}

case $layout in
dt) THERMAL_LIST="thermal_nodes thermal_run thermal_hot_at_stop thermal_critical_only" ;;
panthor) THERMAL_LIST="thermal_nodes thermal_hot_at_stop thermal_critical_only" ;;
*) THERMAL_LIST= ;;
esac
