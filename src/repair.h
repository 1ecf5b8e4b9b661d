// The repair rule: a board that still shows nothing but what an owner left
// there is put back to what that owner saved; any other board is left alone.
#pragma once

#include "settings_record.h"

// Reads the three settings of the device the record names (a compiled-in
// layout's, or a found device's by its name; none on this board: false); when every one reads as a
// value the owner's own writes can leave there, writes back what the
// restore would (plan_restore: a limit another request's cap explained goes
// back as no limit), sets *unset to plan_restore's bits and returns true;
// otherwise writes nothing and returns false. Either way removes the
// tracefs instance the owner may have left. Uses only system
// calls, no stdio: a guardian calls it too.
bool put_back_if_untouched(const SettingsRecord& record, int* unset);

// Removes the tracefs instance the record's owner may have left, and
// nothing else: the trace is no setting, and goes with its dead owner even
// where the settings cannot be read. System calls only, like the above.
void remove_earlier_trace(const SettingsRecord& record);

// Reads the three settings of the record's platform; false when one the
// record saved a text for cannot be read now (an I/O error, no descriptor
// left). Such a board is not known to have changed: its record is kept for
// a later try.
bool settings_readable(const SettingsRecord& record);
