#!/bin/sh
# The real tool on the real kernel, for one GPU layout: the two compiled-in
# ones (dt, acpi), a board on the mainline driver with neither the vendor's
# utilisation node nor core_mask (panthor), one on panfrost (panfrost, for
# the GPU's clients alone), and one on the vendor's driver under another
# name (vendor). Each scenario loads the test driver afresh,
# runs the tool as an operator would, and checks what it printed and what
# the devfreq nodes read afterwards.
# Prints "PASS layout:name" or "FAIL layout:name: why" per scenario.
layout=$1
TOOL=gpu_utilization_clock_tracing
case $layout in
acpi)
	D=QTRV5000:00
	DEV=/sys/devices/platform/QTRV5000:00/devfreq/$D
	ARGS=acpi=1
	GOV=/sys/class/misc/mali0/device/devfreq/$D/governor
	;;
panthor)
	D=fde60000.gpu
	DEV=/sys/devices/platform/$D/devfreq/$D
	ARGS="device=$D driver=panthor with_misc=0 with_debugfs=0 with_core_mask=0 polling_ms=50"
	GOV=$DEV/governor
	FORM=panthor
	;;
panfrost)
	D=ff9a0000.gpu
	DEV=/sys/devices/platform/$D/devfreq/$D
	ARGS="device=$D driver=panfrost with_misc=0 with_debugfs=0 with_core_mask=0 polling_ms=50"
	GOV=$DEV/governor
	FORM=panfrost
	;;
vendor)
	D=fb000000.gpu
	DEV=/sys/devices/platform/$D/devfreq/$D
	ARGS="device=$D driver=mali polling_ms=100"
	GOV=$DEV/governor
	;;
*)
	D=15000000.gpu
	DEV=/sys/devices/platform/soc@0/15000000.gpu/devfreq/$D
	ARGS=
	GOV=/sys/class/misc/mali0/device/devfreq/$D/governor
	;;
esac
MAX=$DEV/max_freq
MIN=$DEV/min_freq
CUR=/sys/class/devfreq/$D/cur_freq
PAR=/sys/module/gpu_testdrv/parameters
STATE=/run/gpu_utilization_clock_tracing.$D.state
HEADER="Instant Util | Norm Util | Frequency  | Cores | MaxCores | Core Mask    "
RULE="------------------------------------------------------------------------"
OUT=/tmp/out

pass() { echo "PASS $layout:$1"; }
# A failure says what the tool printed last, rows and lines alike.
fail() {
	printed=$(tr '\r' '\n' <"${3:-$OUT}" 2>/dev/null | grep -v '^$' | tail -n 6 | tr '\n' '|')
	echo "FAIL $layout:$1: $2${WAITED:+ ($WAITED)}; the tool printed: $printed"
	FAILED=1
}

load() {
	rmmod gpu_testdrv 2>/dev/null
	# What an earlier scenario's failure left is not this one's to find.
	for i in /sys/kernel/tracing/instances/gpu_utilization_clock_tracing*; do
		rmdir "$i" 2>/dev/null
	done
	insmod /lib/gpu_testdrv.ko $ARGS "$@" || { echo "FAIL $layout: cannot load the driver"; return 1; }
	rm -f "$STATE"
}

settings() { echo "$(cat $GOV) $(cat $MAX) $(cat $MIN)"; }

# A fresh driver on the governor the monitor switches away from; the
# settings as they then read are what every run must end with.
load_on_performance() {
	load "$@" || return 1
	echo performance >$GOV
	before=$(settings)
}
rows() { tr -cd '\r' <"$1" | wc -c; }
last_row() { tr '\r' '\n' <"$1" | grep -v '^$' | tail -n 1; }
# Every run starts with one line on what it found and did; the checks of
# what follows leave it out (STARTUP_SHOWN is the one a scenario checks).
is_startup() { case $1 in *"; load from "*|*"; no load figures; "*) return 0 ;; esac; return 1; }
after_startup() { grep -v -e '; load from ' -e '; no load figures; ' "$1"; }
line() { after_startup "$1" | sed -n "$2p"; }

# Waits until the output holds N rows, for as long as the tool that draws
# them ($3, the last one started unless given) is there to draw them: an
# emulated machine that other jobs slow down is no failure, a tool that
# ended or never draws within a minute is.
wait_rows() {
	i=0
	while [ $i -lt 600 ]; do
		[ "$(rows "$1")" -ge "$2" ] 2>/dev/null && { WAITED=; return 0; }
		running "${3:-$PID}" || break
		sleep 0.1
		i=$((i + 1))
	done
	[ "$(rows "$1")" -ge "$2" ] 2>/dev/null && { WAITED=; return 0; }
	WAITED="waited $((i / 10)) s for $2 rows; the tool $(running "${3:-$PID}" && echo still runs || echo has ended)"
	return 1
}

# True while process $1 runs (a zombie has ended).
running() {
	grep -qs '^State:[[:space:]]*[^Z]' "/proc/$1/status"
}

# Waits until a check passes, ten seconds at most: what a guardian or a
# driver does in a moment, given time on a slow host.
wait_until() {
	i=0
	while ! "$@" && [ $i -lt 100 ]; do
		sleep 0.1
		i=$((i + 1))
	done
	"$@"
}
settings_are() { [ "$(settings)" = "$1" ]; }

# The output file is emptied before the fork: the child's own truncation
# comes later, and until then the last run's rows would count as this one's.
start() {
	: >"$1"
	$TOOL >"$1" 2>&1 &
	PID=$!
}

stop() {
	kill -"$1" "$2"
	wait "$2"
	STATUS=$?
}

# -- header, rule and a row that match the steered counters and masks;
#    the switch and pinning read back through sysfs
scenario_rows() {
	n=rows_and_switch
	load_on_performance || return
	echo 375 >$PAR/busy
	echo 625 >$PAR/idle
	echo 0xF >$PAR/in_use_mask
	echo 0x3FF >$PAR/available_mask
	start $OUT
	wait_rows $OUT 3 || { fail $n "no rows"; stop INT $PID; return; }
	running="$(settings) $(cat $CUR)"
	row=$(last_row $OUT)
	stop INT $PID
	want_row="      37.50% |    15.00% |    800 MHz |     4 |       10 | 0xf   "
	startup="$D (gpu_testdrv), found at the vendor driver's fixed paths (misc device mali0); load from the driver's dvfs_utilization node; governor performance → simple_ondemand, both limits at 800 MHz until the end"
	if [ "$(sed -n 1p $OUT)" != "$startup" ]; then
		fail $n "start-up line: $(sed -n 1p $OUT)"
	elif [ "$(line $OUT 1)" != "$HEADER" ] || [ "$(line $OUT 2)" != "$RULE" ]; then
		fail $n "header: $(head -n 3 $OUT)"
	elif [ "$row" != "$want_row" ]; then
		fail $n "row [$row]"
	elif [ "$running" != "simple_ondemand 800000000 800000000 800000000" ]; then
		fail $n "while running: $running"
	elif [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ]; then
		fail $n "status $STATUS, after: $(settings), before: $before"
	else
		pass $n
	fi
}

# -- the rows follow the driver's counters and masks as they change
scenario_follows() {
	n=rows_follow_the_driver
	load_on_performance || return
	echo 375 >$PAR/busy
	echo 625 >$PAR/idle
	echo 0xF >$PAR/in_use_mask
	echo 0x3FF >$PAR/available_mask
	start $OUT
	wait_rows $OUT 2
	echo 1 >$PAR/busy
	echo 3 >$PAR/idle
	echo 0x3 >$PAR/in_use_mask
	echo 0x3 >$PAR/available_mask
	r=$(rows $OUT)
	wait_rows $OUT $((r + 3))
	row=$(last_row $OUT)
	stop TERM $PID
	# Reference 800 MHz and 2 of 2 cores at 800 MHz: 25% x (2 x 800) / (2 x 800).
	want_row="      25.00% |    25.00% |    800 MHz |     2 |        2 | 0x3   "
	if [ "$row" != "$want_row" ]; then fail $n "row [$row]"; else pass $n; fi
}

# -- the restore on each shutdown signal
scenario_signals() {
	for sig in INT TERM HUP; do
		n=restores_on_sig$sig
		load_on_performance || return
		start $OUT
		wait_rows $OUT 2 || { fail $n "no rows"; stop KILL $PID; continue; }
		stop $sig $PID
		tail=$(tail -c 1 $OUT | od -An -c | tr -d ' ')
		if [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ] || [ "$tail" != '\n' ]; then
			fail $n "status $STATUS, after: $(settings), before: $before, last byte $tail"
		else
			pass $n
		fi
	done
}

# -- a capped upper limit is restored, and is the row's reference
scenario_capped() {
	n=capped_upper_limit
	load_on_performance || return
	echo 600000000 >$MAX
	before=$(settings)
	start $OUT
	wait_rows $OUT 3
	row=$(last_row $OUT)
	stop INT $PID
	want_row="      37.50% |    20.00% |    800 MHz |     4 |       10 | 0xf   "
	if [ "$row" != "$want_row" ]; then
		fail $n "row [$row]"
	elif [ "$before" != "performance 600000000 200000000" ] || [ "$(settings)" != "$before" ]; then
		fail $n "after: $(settings), before: $before"
	else
		pass $n
	fi
}

# -- another set of frequencies: listed from the top, pinned to its top
scenario_opp_table() {
	n=other_opp_table
	load_on_performance opps=100000000,300000000,500000000 || return
	list=$(cat $DEV/available_frequencies)
	start $OUT
	wait_rows $OUT 3
	running="$(settings) $(cat $CUR)"
	row=$(last_row $OUT)
	stop INT $PID
	want_row="      37.50% |    15.00% |    500 MHz |     4 |       10 | 0xf   "
	if [ "$list" != "500000000 300000000 100000000" ] || [ "$before" != "performance 500000000 100000000" ]; then
		fail $n "list: $list, before: $before"
	elif [ "$running" != "simple_ondemand 500000000 500000000 500000000" ] || [ "$row" != "$want_row" ]; then
		fail $n "while running: $running, row [$row]"
	elif [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ]; then
		fail $n "status $STATUS, after: $(settings), before: $before"
	else
		pass $n
	fi
}

# -- another governor is left alone
scenario_other_governor() {
	n=powersave_left_alone
	load || return
	echo powersave >$GOV
	before=$(settings)
	start $OUT
	wait_rows $OUT 3
	running=$(settings)
	row=$(last_row $OUT)
	stop HUP $PID
	want_row="      37.50% |     3.75% |    200 MHz |     4 |       10 | 0xf   "
	if [ "$running" != "$before" ] || [ "$(settings)" != "$before" ]; then
		fail $n "before: $before, running: $running, after: $(settings)"
	elif [ "$row" != "$want_row" ]; then
		fail $n "row [$row]"
	else
		pass $n
	fi
}

# -- start-up failures: debugfs not mounted, driver not loaded
scenario_failures() {
	n=debugfs_not_mounted
	load || return
	umount /sys/kernel/debug
	before=$(settings)
	$TOOL >$OUT 2>&1
	STATUS=$?
	mount -t debugfs debugfs /sys/kernel/debug
	if [ "$(cat $OUT)" != "Failed to open /sys/kernel/debug/mali0/dvfs_utilization" ] || [ $STATUS != 1 ] ||
		[ "$(settings)" != "$before" ]; then
		fail $n "status $STATUS: $(cat $OUT)"
	else
		pass $n
	fi

	n=driver_not_loaded
	rmmod gpu_testdrv
	$TOOL >$OUT 2>&1
	STATUS=$?
	if [ "$(cat $OUT)" != "error: unknown platform
no devfreq device under /sys/class/devfreq" ] || [ $STATUS != 1 ]; then
		fail $n "status $STATUS: $(cat $OUT)"
	else
		pass $n
	fi
}

# -- run as an unprivileged user: debugfs is root's alone
scenario_unprivileged() {
	n=unprivileged_user
	load_on_performance || return
	su -s /bin/sh tester -c "$TOOL" >$OUT 2>&1
	STATUS=$?
	if [ "$(cat $OUT)" != "Failed to open /sys/kernel/debug/mali0/dvfs_utilization" ] || [ $STATUS != 1 ] ||
		[ "$(settings)" != "$before" ] || [ -e $STATE ]; then
		fail $n "status $STATUS: $(cat $OUT); after: $(settings), before: $before"
	else
		pass $n
	fi
}

# -- two monitors: the second only watches, and the board ends as it began
scenario_two_monitors() {
	n=two_monitors
	load_on_performance || return
	start $OUT
	owner=$PID
	wait_rows $OUT 2
	start /tmp/viewer
	viewer=$PID
	wait_rows /tmp/viewer 2 $viewer
	stop INT $owner
	owner_status=$STATUS
	r=$(rows /tmp/viewer)
	wait_rows /tmp/viewer $((r + 2)) $viewer
	stop TERM $viewer
	notice="Another monitor (pid $owner) holds the GPU settings: this one only watches."
	if [ "$(line /tmp/viewer 1)" != "$notice" ] || [ "$(line /tmp/viewer 2)" != "$HEADER" ]; then
		fail $n "viewer: $(head -n 2 /tmp/viewer)" /tmp/viewer
	elif [ "$owner_status" != 0 ] || [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ]; then
		fail $n "statuses $owner_status $STATUS, after: $(settings), before: $before"
	else
		pass $n
	fi
}

# Kills a monitor and its guardian together, as a crash of all user space
# would: only the next start is left to put the board back.
kill_with_guardian() {
	kill -STOP "$1"
	kids=$(children "$1")
	for child in $kids; do kill -9 "$child"; done
	stop KILL "$1"
	# Killed is not yet gone: a guardian holds the record's lock until its
	# exit has closed its files, and a start before that would take the
	# record for a live owner's.
	for child in $kids; do wait_until ended "$child"; done
}

# True once process $1 is gone, or a zombie nobody has reaped yet.
ended() {
	! running "$1"
}

# True once process $1 goes by the name $2 (a process gone has none).
named() {
	[ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ]
}

# -- kill -9 of the owner and its guardian, then a fresh start puts the
#    board back
scenario_killed() {
	n=killed_then_repaired
	load_on_performance || return
	start $OUT
	killed=$PID
	wait_rows $OUT 2
	kill_with_guardian $killed
	pinned=$(settings)
	start $OUT
	wait_rows $OUT 2
	stop INT $PID
	notice="Settings left by an earlier run (pid $killed) were put back."
	if [ "$pinned" != "simple_ondemand 800000000 800000000" ]; then
		fail $n "after the kill: $pinned"
	elif [ "$(line $OUT 1)" != "$notice" ] || [ "$(line $OUT 2)" != "$HEADER" ]; then
		fail $n "second run: $(head -n 2 $OUT)"
	elif [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ] || [ -s $STATE ]; then
		fail $n "status $STATUS, after: $(settings), before: $before"
	else
		pass $n
	fi
}

# The live processes whose parent is $1: a monitor's guardian.
children() {
	for f in /proc/[0-9]*/stat; do
		parent=$(sed 's/.*) [A-Za-z] \([0-9]*\) .*/\1/' "$f" 2>/dev/null)
		if [ "$parent" = "$1" ]; then
			f=${f#/proc/}
			echo "${f%/stat}"
		fi
	done
}

# -- a capped board whose owner dies, with its guardian, in the middle of
#    its restore (governor and upper limit back, the lower one still
#    pinned, which the kernel shows held down to the cap) is put back by
#    the next start
scenario_killed_in_restore() {
	n=killed_in_restore_then_repaired
	load_on_performance || return
	echo 600000000 >$MAX
	before=$(settings)
	start $OUT
	killed=$PID
	wait_rows $OUT 2
	kill_with_guardian $killed
	# Where the restore would have got to when killed before its last write.
	echo performance >$GOV
	echo 600000000 >$MAX
	half=$(settings)
	start $OUT
	wait_rows $OUT 2
	stop INT $PID
	notice="Settings left by an earlier run (pid $killed) were put back."
	if [ "$before" != "performance 600000000 200000000" ] || [ "$half" != "performance 600000000 600000000" ]; then
		fail $n "before: $before, half restored: $half"
	elif [ "$(line $OUT 1)" != "$notice" ] || [ "$(line $OUT 2)" != "$HEADER" ]; then
		fail $n "next run: $(head -n 2 $OUT)"
	elif [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ] || [ -s $STATE ]; then
		fail $n "status $STATUS, after: $(settings), before: $before"
	else
		pass $n
	fi
}

# -- kill -9 of the monitor alone: its guardian puts the settings back
#    within a second, says so in one line, empties the record and ends
scenario_guardian() {
	n=killed_monitor_guardian_restores
	load_on_performance || return
	start $OUT
	killed=$PID
	wait_rows $OUT 2
	guardian=$(children $killed)
	# The guardian names itself on its own time, not on the monitor's rows'.
	wait_until named "$guardian" gpu_guardian
	name=$(cat "/proc/$guardian/comm" 2>/dev/null)
	pinned=$(settings)
	stop KILL $killed
	wait_until settings_are "$before"
	after=$(settings)
	wait_until ended "$guardian"
	notice="Settings of monitor $killed, which ended without restoring them, were put back."
	if [ -z "$guardian" ] || [ "$name" != gpu_guardian ]; then
		fail $n "guardian '$guardian' named '$name'"
	elif [ "$pinned" != "simple_ondemand 800000000 800000000" ] || [ "$after" != "$before" ]; then
		fail $n "pinned: $pinned, a second after the kill: $after, before: $before"
	elif ! ended "$guardian" || [ -s $STATE ]; then
		fail $n "guardian still there or record left: $(cat $STATE)"
	# Standard error shares the file with the rows: the line follows the
	# last row the monitor wrote.
	elif last=$(tr '\r' '\n' <$OUT | tail -n 1) && [ "${last%"$notice"}" = "$last" ]; then
		fail $n "no notice at the end: $last"
	else
		pass $n
	fi
}

# -- a reader that goes away: restore, then the status of SIGPIPE
scenario_vanished_reader() {
	n=vanished_reader
	load_on_performance || return
	rm -f /tmp/pipe
	mkfifo /tmp/pipe
	$TOOL >/tmp/pipe &
	PID=$!
	head -c 400 /tmp/pipe >/dev/null
	wait $PID
	STATUS=$?
	if [ "$STATUS" != 141 ] || [ "$(settings)" != "$before" ]; then
		fail $n "status $STATUS, after: $(settings), before: $before"
	else
		pass $n
	fi
}

# -- a count and a trace: each record repeats its row's figures, the values
#    as read are the driver's, and the board ends as it began
scenario_trace() {
	n=trace_records_equal_rows
	load_on_performance || return
	echo 375 >$PAR/busy
	echo 625 >$PAR/idle
	echo 0xF >$PAR/in_use_mask
	echo 0x3FF >$PAR/available_mask
	rm -f /tmp/trace.csv
	$TOOL -i 20 -n 5 -o /tmp/trace.csv >$OUT 2>&1
	STATUS=$?
	# A row's six figures as a record writes them: 37.50,15.00,800,4,10,0xf
	after_startup $OUT | tr '\r' '\n' | sed -n '3,$p' | grep -v '^$' |
		sed 's/%//g; s/ MHz//; s/ *| */,/g; s/^ *//; s/ *$//' >/tmp/rows
	sed 1d /tmp/trace.csv | cut -d, -f5,6,7,9,10,11 >/tmp/records
	read_values=$(sed 1d /tmp/trace.csv | cut -d, -f3,4,8 | sort -u)
	header=$(head -n 1 /tmp/trace.csv)
	if [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ]; then
		fail $n "status $STATUS, after: $(settings), before: $before"
	elif [ "$header" != "utc,mono_ns,busy_time,idle_time,util_pct,norm_util_pct,freq_mhz,cur_freq_hz,cores,max_cores,core_mask,temp_c,cooling_state" ]; then
		fail $n "header [$header]"
	elif [ "$(wc -l </tmp/rows)" != 5 ] || [ "$(cat /tmp/rows)" != "$(cat /tmp/records)" ]; then
		fail $n "rows [$(cat /tmp/rows)], records [$(cat /tmp/records)]"
	elif [ "$read_values" != "375,625,800000000" ]; then
		fail $n "values as read [$read_values]"
	else
		pass $n
	fi
}

# Another request's cap on the GPU, as a cooling device holds one: the
# driver's "cap" parameter. A limit reads as the lowest request, and a
# write moves only the user's own.
UNSET="The upper limit read another request's cap (400 MHz) at start: restored as no limit."
COOLED="performance 400000000 200000000"
UNCAPPED="performance 800000000 200000000"

# Starts a monitor on a board where the driver holds another request (its
# parameter as $2, "cap=HZ" or "floor=HZ") and waits for its rows; the
# settings must read $3 before and $4 while it runs. $1 names the scenario.
start_under() {
	load_on_performance "$2" || return 1
	start $OUT
	wait_rows $OUT 2 || { fail $1 "no rows"; stop KILL $PID; return 1; }
	running=$(settings)
	[ "$before" = "$3" ] && [ "$running" = "$4" ] ||
		{ fail $1 "before: $before, while running: $running"; stop INT $PID; return 1; }
}

# Capped at 400 MHz by the driver's request: the pin reads the cap.
start_cooled() {
	start_under $1 cap=400000000 "$COOLED" "simple_ondemand 400000000 400000000"
}

# -- a cap at start, lifted during the run: the upper limit goes back as no
#    limit, with one line saying so
scenario_cap_lifted() {
	n=cap_lifted_during_the_run
	start_cooled $n || return
	echo 0 >$PAR/cap
	r=$(rows $OUT)
	wait_rows $OUT $((r + 1))
	stop INT $PID
	if [ "$STATUS" != 0 ] || [ "$(settings)" != "$UNCAPPED" ]; then
		fail $n "status $STATUS, after: $(settings)"
	elif ! grep -qxF "$UNSET" $OUT; then
		fail $n "no line about the cap"
	else
		pass $n
	fi
}

# -- a cap at start still there at the end: the board reads as it began,
#    and once the cap is lifted, the limit is the table's top again
scenario_cap_kept() {
	n=cap_there_at_the_end
	start_cooled $n || return
	expect_kept_until_lifted $n cap "$UNSET"
}

# Stops the monitor under another request (driver parameter $2) still held:
# the board must read as it began, say so with the line $3, and leave the
# table's bounds once the request is lifted. $1 names the scenario.
expect_kept_until_lifted() {
	stop TERM $PID
	at_end=$(settings)
	echo 0 >$PAR/$2
	if [ "$STATUS" != 0 ] || [ "$at_end" != "$before" ] || [ "$(settings)" != "$UNCAPPED" ]; then
		fail $1 "status $STATUS, at the end: $at_end, lifted after: $(settings)"
	elif ! grep -qxF "$3" $OUT; then
		fail $1 "no line about the other request"
	else
		pass $1
	fi
}

# -- the user's own cap below another request's is the user's: restored
scenario_own_cap_below() {
	n=own_cap_below_the_other
	load_on_performance cap=600000000 || return
	echo 400000000 >$MAX
	before=$(settings)
	start $OUT
	wait_rows $OUT 2 || { fail $n "no rows"; stop KILL $PID; return; }
	running=$(settings)
	echo 0 >$PAR/cap
	stop INT $PID
	if [ "$before" != "performance 400000000 200000000" ] || [ "$running" != "simple_ondemand 600000000 600000000" ]; then
		fail $n "before: $before, while running: $running"
	elif [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ] || after_startup $OUT | grep -q "another request"; then
		fail $n "status $STATUS, after: $(settings)"
	else
		pass $n
	fi
}

# Kills the monitor alone under another request (driver parameter $3, cap
# or floor): its guardian must leave the board reading $2, say so with the
# line $4 besides its own, and once the request is lifted the limits must be
# the table's bounds, never the request kept as the user's own. $1 names
# the scenario.
expect_guardian_repair() {
	killed=$PID
	guardian=$(children $killed)
	stop KILL $killed
	wait_until settings_are "$2"
	after=$(settings)
	wait_until ended "$guardian"
	echo 0 >$PAR/$3
	notice="Settings of monitor $killed, which ended without restoring them, were put back."
	if [ "$after" != "$2" ] || [ "$(settings)" != "$UNCAPPED" ]; then
		fail $1 "after the guardian: $after, lifted after: $(settings)"
	elif ! tr '\r' '\n' <$OUT | grep -qF "$notice" || ! grep -qxF "$4" $OUT; then
		fail $1 "the guardian's lines are missing"
	else
		pass $1
	fi
}

# Kills the monitor and its guardian, lifts the other request (driver
# parameter $2) while the board sits pinned, and starts again: the repair
# must say so with the line $3 and leave the table's bounds. $1 names the
# scenario.
expect_next_start_repair() {
	killed=$PID
	kill_with_guardian $killed
	echo 0 >$PAR/$2
	start $OUT
	wait_rows $OUT 2 || { fail $1 "no rows"; stop KILL $PID; return; }
	stop INT $PID
	notice="Settings left by an earlier run (pid $killed) were put back."
	if [ "$(line $OUT 1)" != "$notice" ] || [ "$(line $OUT 2)" != "$3" ] || [ "$(line $OUT 3)" != "$HEADER" ]; then
		fail $1 "next run's lines"
	elif [ "$STATUS" != 0 ] || [ "$(settings)" != "$UNCAPPED" ] || [ -s $STATE ]; then
		fail $1 "status $STATUS, after: $(settings)"
	else
		pass $1
	fi
}

# -- kill -9 under a cap: the guardian puts the limit back as no limit
scenario_cap_guardian() {
	n=killed_under_a_cap_guardian_repairs
	start_cooled $n || return
	expect_guardian_repair $n "$before" cap "$UNSET"
}

# -- kill -9 under a cap that moved during the run (a cooling device steps
#    it): the pin held to the new cap is still the monitor's own, and the
#    guardian puts the limit back as no limit
scenario_cap_moved_guardian() {
	n=killed_under_a_moved_cap_guardian_repairs
	start_cooled $n || return
	echo 600000000 >$PAR/cap
	r=$(rows $OUT)
	wait_rows $OUT $((r + 1))
	running=$(settings)
	if [ "$running" != "simple_ondemand 600000000 600000000" ]; then
		fail $n "while running: $running"
		stop KILL $PID
		return
	fi
	expect_guardian_repair $n "performance 600000000 200000000" cap "$UNSET"
}

# -- kill -9 of the monitor and its guardian under a cap that goes while
#    the board sits pinned: the next start's repair puts it back as no limit
scenario_cap_next_start() {
	n=killed_under_a_cap_next_start_repairs
	start_cooled $n || return
	expect_next_start_repair $n cap "$UNSET"
}

# Another request's floor on the GPU, as a driver or a boost holds one: the
# driver's "floor" parameter. The lower limit reads as the highest request.
FLOOR_UNSET="The lower limit read another request's floor (400 MHz) at start: restored as no limit."
FLOORED="performance 800000000 400000000"

# A lower limit held at 400 MHz by the driver's request: the pin reads the
# top whatever the floor.
start_floored() {
	start_under $1 floor=400000000 "$FLOORED" "simple_ondemand 800000000 800000000"
}

# -- a floor at start still there at the end: the board reads as it began,
#    and once the floor is lifted the lower limit is the table's bottom,
#    never the floor kept as the user's own
scenario_floor_kept() {
	n=floor_there_at_the_end
	start_floored $n || return
	expect_kept_until_lifted $n floor "$FLOOR_UNSET"
}

# -- kill -9 under a floor: the guardian puts the lower limit back as no
#    limit
scenario_floor_guardian() {
	n=killed_under_a_floor_guardian_repairs
	start_floored $n || return
	expect_guardian_repair $n "$before" floor "$FLOOR_UNSET"
}

# -- kill -9 of the monitor and its guardian under a floor lifted while the
#    board sits pinned: the next start's repair puts it back as no limit
scenario_floor_next_start() {
	n=killed_under_a_floor_next_start_repairs
	start_floored $n || return
	expect_next_start_repair $n floor "$FLOOR_UNSET"
}

# A run on the driver's own governor (simple_ondemand) switches nothing and
# writes nothing: limits read as every request's aggregate, and writing what
# they read at start back would make another request's cap or floor the
# user's own, or undo a limit set during the run.
UNSWITCHED="simple_ondemand 800000000 200000000"

# -- the user's own cap set during the run stays after it
scenario_unswitched_own_cap() {
	n=unswitched_keeps_a_cap_set_during_the_run
	load || return
	before=$(settings)
	start $OUT
	wait_rows $OUT 2 || { fail $n "no rows"; stop KILL $PID; return; }
	echo 400000000 >$MAX
	r=$(rows $OUT)
	wait_rows $OUT $((r + 1))
	stop INT $PID
	if [ "$before" != "$UNSWITCHED" ] || [ "$STATUS" != 0 ] ||
		[ "$(settings)" != "simple_ondemand 400000000 200000000" ]; then
		fail $n "before: $before, status $STATUS, after: $(settings)"
	elif [ "$(line $OUT 1)" != "$HEADER" ] || grep -q "limit\|Settings" $OUT || [ -s $STATE ]; then
		fail $n "a line about the settings, or a record left"
	else
		pass $n
	fi
}

# -- another request's cap and floor held at start never become the
#    user's own limits
scenario_unswitched_other_requests() {
	n=unswitched_never_keeps_others_requests
	load cap=600000000 floor=400000000 || return
	before=$(settings)
	start $OUT
	wait_rows $OUT 2 || { fail $n "no rows"; stop KILL $PID; return; }
	stop INT $PID
	at_end=$(settings)
	echo 0 >$PAR/cap
	echo 0 >$PAR/floor
	if [ "$before" != "simple_ondemand 600000000 400000000" ] || [ "$STATUS" != 0 ] || [ "$at_end" != "$before" ]; then
		fail $n "before: $before, status $STATUS, at the end: $at_end"
	elif [ "$(settings)" != "$UNSWITCHED" ] || after_startup $OUT | grep -q "another request"; then
		fail $n "lifted after: $(settings)"
	else
		pass $n
	fi
}

# -- kill -9 of a run that switched nothing: no guardian, and nothing for
#    the next start to repair
scenario_unswitched_killed() {
	n=unswitched_killed_leaves_nothing_to_repair
	load cap=600000000 || return
	before=$(settings)
	start $OUT
	wait_rows $OUT 2 || { fail $n "no rows"; stop KILL $PID; return; }
	killed=$PID
	guardian=$(children $killed)
	stop KILL $killed
	echo 0 >$PAR/cap
	start $OUT
	wait_rows $OUT 2 || { fail $n "no rows"; stop KILL $PID; return; }
	stop INT $PID
	if [ -n "$guardian" ]; then
		fail $n "a guardian ($guardian) for a run that switched nothing"
	elif [ "$(line $OUT 1)" != "$HEADER" ]; then
		fail $n "next run's first line: $(line $OUT 1)"
	elif [ "$STATUS" != 0 ] || [ "$(settings)" != "$UNSWITCHED" ] || [ -s $STATE ]; then
		fail $n "status $STATUS, after: $(settings)"
	else
		pass $n
	fi
}

# -- a watcher needs no right to change anything: with the GPU's devfreq
#    directory mounted read-only it reads the limits and shows the rows
#    against the upper one as ever
scenario_watch_read_only() {
	n=watch_only_needs_no_right_to_write
	load_on_performance || return
	if ! mount -o bind $DEV $DEV || ! mount -o remount,bind,ro $DEV; then
		umount $DEV 2>/dev/null
		fail $n "cannot mount $DEV read-only"
		return
	fi
	if echo simple_ondemand >$GOV 2>/dev/null; then
		umount $DEV
		fail $n "the read-only mount takes a write"
		return
	fi
	start_with $OUT -w
	wait_rows $OUT 3
	row=$(last_row $OUT)
	stop INT $PID
	umount $DEV
	if [ "$(line $OUT 1)" != "$HEADER" ] || [ "$row" != "$ROW37" ]; then
		fail $n "first line: $(line $OUT 1), row [$row]"
	elif [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ]; then
		fail $n "status $STATUS, after: $(settings), before: $before"
	else
		pass $n
	fi
}

# trans_stat's time (ms) per frequency: "HZ MS" lines. The '*' on the
# current row is dropped; the time is the row's last field.
trans_times() {
	tr -d '*' <"$1" | awk -F: 'NF == 2 && $1 ~ /^ *[0-9]+ *$/ { n = split($2, f, " "); print $1 + 0, f[n] }'
}
trans_total() { sed -n 's/^Total transition : //p' "$1"; }

# -- the summary's time at each frequency against the kernel's own count:
#    the driver's load steered through several frequencies, each time
#    within one polling interval (50 ms) of trans_stat's difference
scenario_summary() {
	n=summary_times_agree_with_the_kernel
	load || return
	echo simple_ondemand >$GOV
	TS=/sys/class/devfreq/$D/trans_stat
	echo 95 >$PAR/busy
	echo 5 >$PAR/idle
	sleep 0.5
	cat $TS >/tmp/ts0
	$TOOL -w -q --summary=json 2>/tmp/summary &
	PID=$!
	# Up to the top, then down step by step, and back up at the end, so
	# that the run begins and ends at the top frequency.
	for busy in 60 50 10 95; do
		sleep 1
		echo $busy >$PAR/busy
		echo $((100 - busy)) >$PAR/idle
	done
	sleep 1
	stop INT $PID
	cat $TS >/tmp/ts1
	trans_times /tmp/ts0 >/tmp/t0
	trans_times /tmp/ts1 >/tmp/t1
	# "HZ MS" from the summary's frequencies.
	awk -F'[{]"hz":' '{ for (i = 2; i <= NF; i++) { split($i, a, /[,:]/); printf "%d %.0f\n", a[1], a[3] * 1000 } }' \
		/tmp/summary >/tmp/ts
	sum_total=$(sed -n 's/.*\],"transitions":\([0-9]*\),.*/\1/p' /tmp/summary)
	kernel_total=$(($(trans_total /tmp/ts1) - $(trans_total /tmp/ts0)))
	top=$(sort -n /tmp/t1 | tail -n 1 | cut -d' ' -f1)
	# The kernel's difference brackets the run: the tool's start-up and
	# shutdown add to the top frequency only.
	verdict=$(awk -v top="$top" '
		FILENAME == "/tmp/t0" { start[$1] = $2; next }
		FILENAME == "/tmp/t1" { kernel[$1] = $2 - start[$1]; ktotal += $2 - start[$1]; next }
		{ mine[$1] = $2; mtotal += $2; if ($2 > 200) visited++ }
		END {
			for (f in kernel) {
				want = kernel[f]
				if (f == top) want -= ktotal - mtotal
				d = mine[f] - want
				if (d < 0) d = -d
				if (!(f in mine) || d > 50) { printf "%s: kernel %d ms, summary %d ms; ", f, kernel[f], mine[f]; bad = 1 }
			}
			if (visited < 3) { printf "only %d frequencies visited; ", visited; bad = 1 }
			if (!bad) printf "ok"
		}' /tmp/t0 /tmp/t1 /tmp/ts)
	# The closing note quotes a real summary: the console keeps it.
	echo "SUMMARY $layout: $(cat /tmp/summary)"
	echo "TRANS_STAT $layout (ms, around the run): $(awk 'FILENAME == "/tmp/t0" { s[$1] = $2; next }
		{ printf "%d MHz %d; ", $1 / 1000000, $2 - s[$1] }' /tmp/t0 /tmp/t1)"
	if [ "$STATUS" != 0 ]; then
		fail $n "status $STATUS" /tmp/summary
	elif ! grep -q '"freq_time_source":"trans_stat"' /tmp/summary; then
		fail $n "not from trans_stat" /tmp/summary
	elif [ "$verdict" != ok ]; then
		fail $n "$verdict" /tmp/summary
	elif [ "$sum_total" != "$kernel_total" ]; then
		fail $n "transitions: summary $sum_total, kernel $kernel_total" /tmp/summary
	else
		pass $n
	fi
}

# ---- a GPU found by what it is: the panthor and vendor layouts ----

# Each monitor's instance is named after its pid; SHARED, an earlier
# version's, served all of them.
INSTANCES=/sys/kernel/tracing/instances
SHARED=$INSTANCES/gpu_utilization_clock_tracing
TRIGGER_READ="hist:keys=dev_name:vals=hitcount,busy_time,total_time:sort=hitcount:size=2048 if dev_name == \"$D\" [active]"
NO_UTIL="No utilisation figures: the GPU has no dvfs_utilization node, and"
if [ "$layout" = panthor ]; then
	# No core_mask: Norm Util is Instant Util at the current over the top frequency.
	ROW37="      37.50% |    37.50% |    800 MHz |     - |        - | -   "
	ROW25="      25.00% |    25.00% |    800 MHz |     - |        - | -   "
	ROW0="       0.00% |     0.00% |    800 MHz |     - |        - | -   "
	TRACED=1
	DRIVER=panthor
	LOAD_FROM="the devfreq core's events"
else
	ROW37="      37.50% |    15.00% |    800 MHz |     4 |       10 | 0xf   "
	ROW25="      25.00% |    25.00% |    800 MHz |     2 |        2 | 0x3   "
	TRACED=
	DRIVER=mali
	LOAD_FROM="the driver's dvfs_utilization node"
fi
NO_LOAD_ROW="           - |         - |    800 MHz |     - |        - | -   "

# Runs the tool with arguments into a file, as start does.
start_with() {
	out=$1
	shift
	: >"$out"
	$TOOL "$@" >"$out" 2>&1 &
	PID=$!
}

# Waits until the last row reads $2, over at most 40 more rows while the tool
# runs: the traced load arrives with the devfreq core's next poll, not at once.
# Its count is its own: wait_rows sets i.
wait_row() {
	r=$(rows "$1")
	wait_rows "$1" $((r + 1)) || return 1
	more=0
	while [ "$(last_row "$1")" != "$2" ] && [ $more -lt 40 ]; do
		r=$(rows "$1")
		wait_rows "$1" $((r + 1)) || return 1
		more=$((more + 1))
	done
	[ "$(last_row "$1")" = "$2" ]
}

steer() {
	echo "$1" >$PAR/busy
	echo "$2" >$PAR/idle
	echo "$3" >$PAR/in_use_mask
	echo "$3" >$PAR/available_mask
}

# The instance of monitor $1 (the last one started unless given), or the
# instance $2 names: "instance TRIGGER ENABLE", or "no instance".
instance_state() {
	i=${2:-$SHARED.${1:-$PID}}
	if [ -d "$i" ]; then
		event=$i/events/devfreq/devfreq_monitor
		echo "instance $(grep -v '^#' $event/trigger) $(cat $event/enable)"
	else
		echo "no instance"
	fi
}

# The monitors' instances there are, by name.
instances() { ls $INSTANCES | grep '^gpu_utilization_clock_tracing' | tr '\n' ' '; }
no_instances() { [ -z "$(instances)" ]; }
removed_line() { echo "Removed the tracefs instance gpu_utilization_clock_tracing.$1 left by monitor pid $1."; }
if [ -n "$TRACED" ]; then
	RUNNING_INSTANCE="instance $TRIGGER_READ 0*"
else
	RUNNING_INSTANCE="no instance"
fi

# -- found without -d: the row against the steered load, the switch, the
#    record naming the device, the tool's own tracefs instance with the
#    trigger on the never-enabled event, and all of it undone at the end
scenario_found_rows() {
	n=found_rows_switch_restore
	load_on_performance || return
	steer 375 625 0x3FF
	echo 0xF >$PAR/in_use_mask
	start_with $OUT
	wait_row $OUT "$ROW37"
	row=$(last_row $OUT)
	running="$(settings) $(cat $CUR)"
	traced=$(instance_state)
	record=$(grep -E '^(platform|device) ' $STATE 2>/dev/null | tr '\n' ' ')
	stop INT $PID
	startup="$D ($DRIVER), the one Mali GPU among the devfreq devices; load from $LOAD_FROM; governor performance → simple_ondemand, both limits at 800 MHz until the end"
	if [ "$(sed -n 1p $OUT)" != "$startup" ]; then
		fail $n "start-up line: $(sed -n 1p $OUT)"
	elif [ "$(line $OUT 1)" != "$HEADER" ] || [ "$(line $OUT 2)" != "$RULE" ]; then
		fail $n "header: $(head -n 3 $OUT)"
	elif [ "$row" != "$ROW37" ]; then
		fail $n "row [$row]"
	elif [ "$running" != "simple_ondemand 800000000 800000000 800000000" ]; then
		fail $n "while running: $running"
	elif [ "$record" != "platform 2 device $D " ]; then
		fail $n "record [$record]"
	elif [ "$traced" != "$RUNNING_INSTANCE" ]; then
		fail $n "while running: [$traced]"
	elif [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ] || [ -s $STATE ] || ! no_instances; then
		fail $n "status $STATUS, after: $(settings), before: $before, $(instances)"
	else
		pass $n
	fi
}

# -- the rows follow the driver's load (and masks, where it has them)
scenario_found_follows() {
	n=found_rows_follow_the_driver
	load_on_performance || return
	steer 375 625 0x3FF
	echo 0xF >$PAR/in_use_mask
	start_with $OUT
	wait_row $OUT "$ROW37"
	steer 1 3 0x3
	wait_row $OUT "$ROW25"
	row=$(last_row $OUT)
	stop TERM $PID
	if [ "$row" != "$ROW25" ]; then
		fail $n "row [$row]"
	elif [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ] || ! no_instances; then
		fail $n "status $STATUS, after: $(settings), before: $before, $(instances)"
	else
		pass $n
	fi
}

# -- -d names the device; a name that is not there is refused
scenario_found_device_option() {
	n=device_option
	load_on_performance || return
	start_with $OUT -d $D
	wait_row $OUT "$ROW37"
	row=$(last_row $OUT)
	running=$(settings)
	stop INT $PID
	if [ "$row" != "$ROW37" ] || [ "$running" != "simple_ondemand 800000000 800000000" ]; then
		fail $n "row [$row], while running: $running"
	elif [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ] || ! no_instances; then
		fail $n "status $STATUS, after: $(settings), before: $before, $(instances)"
	else
		pass $n
	fi

	n=device_option_unknown
	$TOOL -d nosuch.gpu >$OUT 2>&1
	STATUS=$?
	if [ "$(cat $OUT)" != "error: no devfreq device nosuch.gpu" ] || [ $STATUS != 1 ] || [ "$(settings)" != "$before" ]; then
		fail $n "status $STATUS"
	else
		pass $n
	fi
}

# -- -w: nothing written, no record; a board without the vendor's node
#    traces in an instance of the watcher's own, and its governor, which does
#    not poll, gives no load: '-' and one line why
scenario_found_watch_only() {
	n=found_watch_only
	load_on_performance || return
	start_with $OUT -w
	wait_rows $OUT 3
	row=$(last_row $OUT)
	running=$(settings)
	traced=$(instance_state)
	recorded=$([ -s $STATE ] && echo yes)
	stop INT $PID
	if [ -n "$TRACED" ]; then
		want_first="While the GPU's governor does not poll, its load shows only as 0 % while it rests: the devfreq core's load shows once the governor polls."
		want_row=$NO_LOAD_ROW
	else
		want_first=$HEADER
		want_row=$ROW37
	fi
	if [ "$(line $OUT 1)" != "$want_first" ]; then
		fail $n "first line: $(line $OUT 1)"
	elif [ "$row" != "$want_row" ]; then
		fail $n "row [$row]"
	elif [ "$running" != "$before" ] || [ "$traced" != "$RUNNING_INSTANCE" ] || [ -n "$recorded" ] || ! no_instances; then
		fail $n "while running: $running, $traced, record: ${recorded:-none}"
	elif [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ]; then
		fail $n "status $STATUS, after: $(settings)"
	else
		pass $n
	fi
}

# -- a governor that does not poll is left alone: no load, one line why
scenario_found_other_governor() {
	n=found_powersave_no_load
	load || return
	echo powersave >$GOV
	before=$(settings)
	start_with $OUT
	wait_rows $OUT 3
	row=$(last_row $OUT)
	running=$(settings)
	traced=$(instance_state)
	stop INT $PID
	if [ "$(line $OUT 1)" != "$NO_UTIL its governor does not poll." ]; then
		fail $n "first line: $(line $OUT 1)"
	elif [ "$row" != "           - |         - |    200 MHz |     - |        - | -   " ]; then
		fail $n "row [$row]"
	elif [ "$running" != "$before" ] || [ "$traced" != "no instance" ] || [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ]; then
		fail $n "while running: $running, $traced; status $STATUS, after: $(settings)"
	else
		pass $n
	fi
}

# -- no tracefs mounted anywhere: the monitor runs, without the load
scenario_found_no_tracefs() {
	n=found_no_tracefs
	load_on_performance || return
	umount /sys/kernel/tracing
	umount /sys/kernel/debug/tracing 2>/dev/null
	umount /sys/kernel/debug
	start_with $OUT
	wait_rows $OUT 3
	row=$(last_row $OUT)
	running=$(settings)
	stop INT $PID
	mount -t debugfs debugfs /sys/kernel/debug
	mount -t tracefs tracefs /sys/kernel/tracing
	if [ "$(line $OUT 1)" != "$NO_UTIL tracefs is not there." ]; then
		fail $n "first line: $(line $OUT 1)"
	elif [ "$row" != "$NO_LOAD_ROW" ] || [ "$running" != "simple_ondemand 800000000 800000000" ]; then
		fail $n "row [$row], while running: $running"
	elif [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ]; then
		fail $n "status $STATUS, after: $(settings)"
	else
		pass $n
	fi
}

# -- kill -9 of the monitor: its guardian puts the settings back and removes
#    the tracefs instance, says so, and ends
scenario_found_guardian() {
	n=found_killed_monitor_guardian_restores
	load_on_performance || return
	start_with $OUT
	killed=$PID
	wait_row $OUT "$ROW37"
	guardian=$(children $killed)
	traced=$(instance_state)
	stop KILL $killed
	wait_until settings_are "$before"
	after=$(settings)
	wait_until ended "$guardian"
	notice="Settings of monitor $killed, which ended without restoring them, were put back."
	if [ -z "$guardian" ] || [ "$traced" != "$RUNNING_INSTANCE" ]; then
		fail $n "guardian '$guardian', while running: $traced"
	elif [ "$after" != "$before" ] || ! ended "$guardian" || [ -s $STATE ] || ! no_instances; then
		fail $n "after the guardian: $after, before: $before, $(instances)"
	elif last=$(tr '\r' '\n' <$OUT | tail -n 1) && [ "${last%"$notice"}" = "$last" ]; then
		fail $n "no notice at the end: $last"
	else
		pass $n
	fi
}

# -- kill -9 of the monitor with its guardian leaves the pin, the record and
#    the instance; the next start repairs the device the record names and
#    reads the load again
scenario_found_next_start() {
	n=found_killed_then_repaired
	load_on_performance || return
	start_with $OUT
	killed=$PID
	wait_row $OUT "$ROW37"
	kill_with_guardian $killed
	left="$(settings) $(instance_state $killed)"
	start_with $OUT
	wait_row $OUT "$ROW37"
	row=$(last_row $OUT)
	stop INT $PID
	notice="Settings left by an earlier run (pid $killed) were put back."
	# The instance the killed run left goes first, with its own line.
	[ -n "$TRACED" ] && notice="$(removed_line $killed)
$notice"
	if [ "$left" != "simple_ondemand 800000000 800000000 $RUNNING_INSTANCE" ]; then
		fail $n "after the kill: $left"
	elif [ "$(after_startup $OUT | sed -n "/^Instant Util/q;p")" != "$notice" ] || [ "$row" != "$ROW37" ]; then
		fail $n "second run: $(head -n 3 $OUT), row [$row]"
	elif [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ] || [ -s $STATE ] || ! no_instances; then
		fail $n "status $STATUS, after: $(settings), before: $before, $(instances)"
	else
		pass $n
	fi
}

# -- an earlier version's shared instance that something still holds open
#    cannot be removed: the monitor reads the load from its own all the same,
#    and leaves the other as it found it
scenario_found_shared_held() {
	n=found_shared_instance_held_open
	load_on_performance || return
	mkdir $SHARED
	exec 5<$SHARED/events/devfreq/devfreq_monitor/hist
	start_with $OUT
	wait_row $OUT "$ROW37"
	row=$(last_row $OUT)
	stop INT $PID
	exec 5<&-
	held_after=$(instance_state "" $SHARED)
	rmdir $SHARED 2>/dev/null
	if [ "$row" != "$ROW37" ]; then
		fail $n "row [$row]"
	elif [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ] || [ "$held_after" != "instance  0" ] || ! no_instances; then
		fail $n "status $STATUS, after: $(settings), before: $before, $held_after, $(instances)"
	else
		pass $n
	fi
}

# -- an owner that switches nothing (the governor already polls) and a
#    watcher side by side: each reads the load through its own instance, and
#    keeps it when the other ends, whichever ends first
scenario_found_side_by_side() {
	for first in owner watcher; do
		n=found_side_by_side_${first}_ends_first
		load || return
		# The governor the monitor would switch to, and both limits on
		# the top frequency, so that the rows keep to it.
		echo simple_ondemand >$GOV
		echo 800000000 >$MAX
		echo 800000000 >$MIN
		before=$(settings)
		steer 375 625 0x3FF
		if [ $first = owner ]; then a_args= b_args=-w; else a_args=-w b_args=; fi
		start_with /tmp/a $a_args
		a=$PID
		wait_row /tmp/a "$ROW37"
		start_with /tmp/b $b_args
		b=$PID
		wait_row /tmp/b "$ROW37"
		both="$(instance_state $a) / $(instance_state $b)"
		a_row=$(last_row /tmp/a)
		b_row=$(last_row /tmp/b)
		kill -INT $a
		wait $a
		a_status=$?
		left=$(instances)
		steer 1 3 0x3FF
		wait_row /tmp/b "$ROW25"
		b_after=$(last_row /tmp/b)
		kill -INT $b
		wait $b
		b_status=$?
		if [ "$a_row" != "$ROW37" ] || [ "$b_row" != "$ROW37" ]; then
			fail $n "rows [$a_row] [$b_row]" /tmp/b
		elif [ "$both" != "$RUNNING_INSTANCE / $RUNNING_INSTANCE" ] || [ "$left" != "gpu_utilization_clock_tracing.$b " ]; then
			fail $n "instances: $both; after the first ended: $left" /tmp/b
		elif [ "$b_after" != "$ROW25" ]; then
			fail $n "after the first ended: [$b_after]" /tmp/b
		elif [ "$a_status$b_status" != 00 ] || [ "$(settings)" != "$before" ] || ! no_instances; then
			fail $n "status $a_status $b_status, after: $(settings), before: $before, $(instances)" /tmp/b
		else
			pass $n
		fi
	done
}

# -- kill -9 of a watcher, and of an owner that switched nothing: the
#    guardian removes the instance at once and says so, and nothing about
#    settings; with the guardian killed too, the next start (a watcher) does
scenario_found_killed_unswitched() {
	for who in watcher unswitched_owner; do
		args=
		[ $who = watcher ] && args=-w
		n=found_killed_${who}_guardian_removes_instance
		load || return
		# The governor the monitor would switch to, and both limits on
		# the top frequency, so that the rows keep to it.
		echo simple_ondemand >$GOV
		echo 800000000 >$MAX
		echo 800000000 >$MIN
		before=$(settings)
		steer 375 625 0x3FF
		start_with $OUT $args
		killed=$PID
		wait_row $OUT "$ROW37"
		guardian=$(children $killed)
		traced=$(instance_state $killed)
		stop KILL $killed
		wait_until no_instances
		wait_until ended "$guardian"
		# The guardian's line follows the live row the monitor left.
		last=$(tr '\r' '\n' <$OUT | tail -n 1)
		if [ -z "$guardian" ] || [ "$traced" != "$RUNNING_INSTANCE" ]; then
			fail $n "guardian '$guardian', while running: $traced"
		elif ! no_instances || ! ended "$guardian" || [ "$(settings)" != "$before" ]; then
			fail $n "after the guardian: $(instances), $(settings), before: $before"
		elif [ "${last%"$(removed_line $killed)"}" = "$last" ] || grep -q Settings $OUT; then
			fail $n "last line: $last"
		else
			pass $n
		fi

		n=found_killed_${who}_next_start_removes_instance
		start_with $OUT $args
		killed=$PID
		wait_row $OUT "$ROW37"
		kill_with_guardian $killed
		left=$(instance_state $killed)
		start_with $OUT -w -n 3
		wait $PID
		STATUS=$?
		if [ "$left" != "$RUNNING_INSTANCE" ]; then
			fail $n "after the kill: $left"
		elif [ "$(line $OUT 1)" != "$(removed_line $killed)" ] || [ "$(line $OUT 2)" != "$HEADER" ]; then
			fail $n "next start: $(head -n 2 $OUT)"
		elif [ "$STATUS" != 0 ] || ! no_instances || [ "$(settings)" != "$before" ]; then
			fail $n "status $STATUS, after: $(instances), $(settings), before: $before"
		else
			pass $n
		fi
	done
}

# -- the vendor's driver built without its debugfs node: the load comes from
#    the devfreq core's trace event, the cores from core_mask all the same
scenario_found_no_vendor_node() {
	n=vendor_driver_without_its_node
	load_on_performance with_debugfs=0 || return
	start_with $OUT
	wait_row $OUT "$ROW37"
	row=$(last_row $OUT)
	traced=$(instance_state)
	stop INT $PID
	if [ "$row" != "$ROW37" ] || [ "$traced" != "instance $TRIGGER_READ 0*" ]; then
		fail $n "row [$row], while running: $traced"
	elif [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ] || ! no_instances; then
		fail $n "status $STATUS, after: $(settings), before: $before, $(instances)"
	else
		pass $n
	fi
}

# -- a devfreq device that is no GPU (a memory controller's) is not taken:
#    the tool says what it saw and touches nothing
scenario_found_not_a_gpu() {
	n=memory_controller_not_taken
	load device=dmc driver=rockchip-dmc || return
	before=$(cat /sys/class/devfreq/dmc/governor)
	$TOOL >$OUT 2>&1
	STATUS=$?
	if [ "$(cat $OUT)" != "error: unknown platform
devfreq devices seen, none a Mali GPU: dmc (driver rockchip-dmc, no compatible)" ] || [ $STATUS != 1 ]; then
		fail $n "status $STATUS"
	elif [ "$(cat /sys/class/devfreq/dmc/governor)" != "$before" ] || [ -e $STATE ] || ! no_instances; then
		fail $n "something was touched"
	else
		pass $n
	fi
}

# -- a count and a trace: each record's utilisation is the steered load's;
#    a GPU without core_mask leaves the core fields empty
scenario_found_trace() {
	n=found_trace_records
	load_on_performance || return
	rm -f /tmp/trace.csv
	$TOOL -i 20 -n 25 -o /tmp/trace.csv >$OUT 2>&1
	STATUS=$?
	header=$(head -n 1 /tmp/trace.csv)
	utils=$(sed 1d /tmp/trace.csv | cut -d, -f5,6 | grep -v '^,$' | sort -u)
	counted=$(sed 1d /tmp/trace.csv | cut -d, -f5 | grep -c .)
	cores=$(sed 1d /tmp/trace.csv | cut -d, -f9-11 | sort -u)
	if [ -n "$TRACED" ]; then
		want_utils="37.50,37.50" want_cores=",,"
	else
		want_utils="37.50,15.00" want_cores="4,10,0xf"
	fi
	if [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ] || ! no_instances; then
		fail $n "status $STATUS, after: $(settings), before: $before, $(instances)"
	elif [ "$header" != "utc,mono_ns,busy_time,idle_time,util_pct,norm_util_pct,freq_mhz,cur_freq_hz,cores,max_cores,core_mask,temp_c,cooling_state" ]; then
		fail $n "header [$header]"
	elif [ "$utils" != "$want_utils" ] || [ "$counted" -lt 5 ]; then
		fail $n "utilisation [$utils] in $counted of 25 records"
	elif [ "$cores" != "$want_cores" ]; then
		fail $n "core fields [$cores]"
	else
		pass $n
	fi
}

# -- the GPU rests as panthor's does: idle, it runtime-suspends 50 ms later
#    with its devfreq device, which raises no event until it wakes; busy,
#    resting, busy reads busy, 0 % and busy in the rows and the records, and
#    the summary and the metrics count the rest as idle time
scenario_found_rests() {
	n=found_resting_gpu_reads_idle
	load_on_performance || return
	rm -f /tmp/rest.csv /tmp/rest.prom
	start_with $OUT -o /tmp/rest.csv -m /tmp/rest.prom --summary=json
	wait_row $OUT "$ROW37"
	sleep 1
	echo 1 >$PAR/rest
	wait_row $OUT "$ROW0"
	status=$(cat /sys/class/devfreq/$D/device/power/runtime_status)
	sleep 2
	echo 0 >$PAR/rest
	wait_row $OUT "$ROW37"
	sleep 1
	stop INT $PID
	# The records' figures, runs of one told once; a tick that rested for
	# part of it may show a share between.
	runs=" $(sed 1d /tmp/rest.csv | cut -d, -f5 | grep . | uniq | tr '\n' ' ')"
	idle=$(sed 1d /tmp/rest.csv | cut -d, -f5 | grep -c '^0\.00$')
	busy=$(sed -n 's/^mali_gpu_busy_seconds_total{[^}]*} //p' /tmp/rest.prom)
	sampled=$(sed -n 's/^mali_gpu_sampled_seconds_total{[^}]*} //p' /tmp/rest.prom)
	mean=$(sed -n 's/.*"instant_util_pct":{"mean":\([0-9.]*\).*/\1/p' $OUT)
	# 0.375 busy before and after, and idle for the rest's 2 s and more.
	verdict=$(awk -v b="$busy" -v s="$sampled" -v m="$mean" 'BEGIN {
		if (s < 3 || b / s > 0.30 || b / s < 0.05) printf "metrics busy %s of %s s; ", b, s
		if (m == "" || m > 30 || m < 5) printf "summary mean %s; ", m
	}')
	if [ "$status" != suspended ]; then
		fail $n "runtime_status [$status] while resting"
	elif [ "${runs#" 37.50 "}" = "$runs" ] || [ "${runs%" 37.50 "}" = "$runs" ] || [ "${runs#*" 0.00 "}" = "$runs" ]; then
		fail $n "records' figures:$runs"
	elif [ "$idle" -lt 10 ] || [ -n "$verdict" ]; then
		fail $n "$idle records at 0.00; $verdict"
	elif [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ] || ! no_instances; then
		fail $n "status $STATUS, after: $(settings), before: $before, $(instance_state)"
	else
		pass $n
	fi
}

# -- an interval made long and then short again: events that stop after
#    that leave no figure within three short intervals, not three long ones;
#    an instance named after no possible pid is another program's, and stays
scenario_found_polling_shortened() {
	n=found_polling_shortened_lapses_at_its_pace
	load_on_performance || return
	other=$SHARED.4194304
	mkdir $other || { fail $n "cannot make $other"; return; }
	rm -f /tmp/poll.csv
	start_with $OUT -o /tmp/poll.csv
	wait_row $OUT "$ROW37"
	echo 1000 >$DEV/polling_interval
	sleep 2
	echo 50 >$DEV/polling_interval
	sleep 2
	at=$(sed 1d /tmp/poll.csv | wc -l)
	echo performance >$GOV
	wait_row $OUT "$NO_LOAD_ROW"
	stop INT $PID
	# The records that kept a figure once the events stopped, up to the
	# first without: 150 ms and the tick under way, far below 3 s.
	standing=$(sed 1d /tmp/poll.csv | tail -n +$((at + 1)) | cut -d, -f5 | sed '/^$/q' | grep -c .)
	kept=no
	[ -d $other ] && kept=yes
	rmdir $other 2>/dev/null
	if [ "$kept" != yes ] || [ "$standing" -gt 12 ]; then
		fail $n "another program's instance $other kept: $kept; $standing records kept the figure after the events stopped"
	elif [ "$STATUS" != 0 ] || ! no_instances; then
		fail $n "status $STATUS, instances: $(instances)"
	else
		pass $n
	fi
}

# The GPU's clients, through the driver's render node in this layout's form.
[ -n "$FORM" ] && . "$(dirname "$0")/clients.sh"
. "$(dirname "$0")/thermal.sh"
case $layout in
panthor) list="found_rows found_follows found_rests found_polling_shortened found_device_option found_watch_only found_other_governor found_no_tracefs found_guardian found_next_start found_shared_held found_side_by_side found_killed_unswitched found_trace found_not_a_gpu $CLIENT_SCENARIOS" ;;
panfrost) list="$CLIENT_SCENARIOS" ;;
vendor) list="found_rows found_follows found_device_option found_watch_only found_guardian found_next_start found_trace found_no_vendor_node" ;;
*) list="rows follows signals capped opp_table other_governor failures unprivileged two_monitors killed killed_in_restore guardian vanished_reader trace cap_lifted cap_kept own_cap_below cap_guardian cap_moved_guardian cap_next_start floor_kept floor_guardian floor_next_start unswitched_own_cap unswitched_other_requests unswitched_killed watch_read_only summary" ;;
esac
# The kernel's command line may name the scenarios to run (scenarios=a,b).
for s in $list $THERMAL_LIST; do
	[ -z "$scenarios" ] || case ",$scenarios," in *",$s,"*) ;; *) continue ;; esac
	scenario_$s
done
[ -n "$FORM" ] && stop_clients
rmmod gpu_testdrv 2>/dev/null
exit 0
