// The start-up line, told once the run has found its GPU and taken (or left) its settings.
#pragma once

// One line on standard error, even under -q, that a full pipe or a stopped
// terminal holds back 200 ms at most.
void tell_startup(bool watch_only);
