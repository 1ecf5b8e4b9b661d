// How a shutdown signal (SIGINT, SIGTERM, SIGHUP) reaches the monitor whatever it is doing.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Set by the handler; read by the loop and by every write that a stopped
// reader could hold.
extern volatile sig_atomic_t StopRequested;

// First thing at start-up: a shutdown signal the tool was started ignoring
// ends it all the same, and a reader that goes away reports a failed write
// instead of killing the tool before it restores; nor does a file-size limit.
void reset_shutdown_signals();
// From the claim on: the signals wait until the handlers can take them, so
// that a restore always follows what start-up changed.
void hold_shutdown_signals();
// After the claim: the wake-up pipe and the handlers.
void install_shutdown_handlers();
// For the loop: a signal held since the claim lands now.
void open_shutdown_signals();
// For the shutdown: a second signal cannot cut the restore short.
void hold_for_shutdown();

// Sleeps until `deadline` on CLOCK_MONOTONIC (`now` read just before), and
// returns at once when a shutdown signal lands, even just before the sleep.
void sleep_until(uint64_t deadline, uint64_t now);
// Writes all of `text` unless a shutdown signal cuts it short. False only
// when the reader has gone away; any other failure (a full disk, a hung-up
// terminal, which sends SIGHUP anyway, a reader without room for a write
// that may not wait) is not the tool's concern.
bool write_out(int fd, const char* text, size_t len);
// One write of a last text (the live line's newline) that waits for a
// stopped reader no longer than `bound_ns`.
void write_bounded(int fd, const char* text, size_t len, uint64_t bound_ns);
// The same for what stdio holds of `stream`: what a stopped reader has not
// taken by then is not tried again.
void flush_bounded(FILE* stream, uint64_t bound_ns);
// An error line on standard error. Before the claim nothing has changed and
// a shutdown signal still ends the tool at once, so the line waits for a
// stopped terminal (Ctrl-S) as long as it takes: a refusal is never lost.
// From the claim on it waits 200 ms at most, so that a stopped terminal
// holds neither the records nor the restore.
void write_error_line(const char* text, size_t len);
