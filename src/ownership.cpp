#include "ownership.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "freq_policy.h"
#include "guardian.h"
#include "node_text.h"
#include "platform_nodes.h"
#include "profiling.h"
#include "repair.h"
#include "schedule.h"
#include "settings_record.h"
#include "shutdown_signals.h"

namespace {

enum SettingsRole {
    RoleAlone,  // no usable state file: snapshot, switch and restore as ever
    RoleOwner,  // holds the lock: snapshot, switch, restore, and the record
    RoleViewer, // another live monitor holds the lock: only watches
};

int32_t fd_state = -1;
// This GPU's own state file.
char StatePath[StatePathCapacity];
SettingsRole Role = RoleAlone;
// One descriptor held from before the switch until the restore, which
// opens each node afresh: however many the run takes meanwhile (the wake-up
// pipe, the guardian's), the restore finds this one free.
int32_t fd_spare = -1;

// A viewer that arrives while the owner takes its snapshot waits this long
// for the record: 20 looks, 50 ms apart.
constexpr int RecordLooks = 20;
constexpr timespec RecordPause = {0, 50000000};

bool read_record(int fd, SettingsRecord* record)
{
    char text[RecordCapacity + 1];
    ssize_t n = pread(fd, text, sizeof text, 0);
    // One byte more than any record: a longer file is no record.
    return n > 0 && static_cast<size_t>(n) <= RecordCapacity &&
           parse_record(text, static_cast<size_t>(n), record);
}

// The upper limit as it reads now, through read-only opens.
void take_current_reference(uint32_t* ref_max_freq)
{
    char governor[SavedTextSize], max_freq[SavedTextSize], min_freq[SavedTextSize];
    peek_settings(governor, max_freq, min_freq);
    match_freq(max_freq, ref_max_freq);
}

// A live owner's reference: the upper limit it saved before pinning it, or,
// where it switched nothing, the limit it left as it reads now.
void take_owner_reference(const SettingsRecord& record, uint32_t* ref_max_freq)
{
    if (record.switched)
        match_freq(record.saved[1], ref_max_freq);
    else
        take_current_reference(ref_max_freq);
}

bool process_alive(int32_t pid)
{
    return kill(pid, 0) == 0 || errno == EPERM;
}

// A state file only this user can have planted and only it can change:
// anything else at the path could be someone else's record to obey, or a
// lock someone else holds.
bool state_file_trusted(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

SettingsRole claim_settings()
{
    // Never through a link: whoever could plant one in /run would choose
    // which file the owner truncates and writes. Never blocking, never a
    // terminal: a FIFO or a device at the path is opened only to be refused.
    format_state_path(Gpu.name, StatePath);
    fd_state = open(StatePath, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd_state < 0)
        return RoleAlone;
    if (!state_file_trusted(fd_state)) {
        close(fd_state);
        fd_state = -1;
        return RoleAlone;
    }
    // flock needs only a read-only open: a file others may read is a lock
    // any of them may hold.
    (void)fchmod(fd_state, 0600);
    if (flock(fd_state, LOCK_EX | LOCK_NB) == 0)
        return RoleOwner;
    if (errno == EWOULDBLOCK)
        return RoleViewer;
    close(fd_state);
    fd_state = -1;
    return RoleAlone;
}

void drop_record(int fd)
{
    int ignored = ftruncate(fd, 0);
    (void)ignored;
}

void drop_record()
{
    drop_record(fd_state);
}

// The devfreq device a record's settings belong to.
const char* record_device(const SettingsRecord& record)
{
    return record.platform == PlatformFound ? record.device : DevfreqName[record.platform];
}

// The GPU a record's settings belong to, as this run names its own.
bool names_this_gpu(const SettingsRecord& record)
{
    return strcmp(record_device(record), Gpu.name) == 0;
}

// Puts back what an earlier owner left behind if nobody has changed the
// board since, says which in one line, and drops its record. A board that
// cannot be read is not a changed one: its record stays for the next start,
// and false tells this monitor to leave the settings alone. A device's own
// file (`device`; null for the earlier releases' shared one) holds only that
// device's record: another's there is none a monitor writes, and repairing
// it could undo the pin of that device's live owner.
bool repair_earlier_run(int fd, const char* device, uint32_t* ref_max_freq)
{
    SettingsRecord record;
    if (!read_record(fd, &record) || (device && strcmp(record_device(record), device) != 0)) {
        drop_record(fd); // no record, or one that says nothing safely
        return true;
    }
    if (put_back_profiling(record))
        printf("The GPU driver's profiling, turned on by an earlier run (pid %d), was put back.\n", record.pid);
    // An owner that switched nothing wrote nothing: only its trace is left.
    if (!record.switched) {
        remove_earlier_trace(record);
        drop_record(fd);
        return true;
    }
    if (!settings_readable(record)) {
        // Another GPU's settings keep only their own record: this monitor
        // goes on with its GPU.
        if (!names_this_gpu(record)) {
            printf("Settings left by an earlier run (pid %d) on %s could not be read: they stay recorded for "
                   "the next start.\n",
                   record.pid, record_device(record));
            remove_earlier_trace(record);
            return true;
        }
        printf("Settings left by an earlier run (pid %d) could not be read: they stay recorded for the next "
               "start, and this monitor only watches.\n",
               record.pid);
        remove_earlier_trace(record);
        match_freq(record.saved[1], ref_max_freq);
        return false;
    }
    int unset = 0;
    if (put_back_if_untouched(record, &unset))
        printf("Settings left by an earlier run (pid %d) were put back.\n", record.pid);
    else
        printf("Settings left by an earlier run (pid %d) were left alone: the board has changed since.\n",
               record.pid);
    char line[UnsetNoticeCapacity];
    if (format_unset_notice(record, unset, line) > 0)
        fputs(line, stdout);
    drop_record(fd);
    return true;
}

// The lock on a state file other than this GPU's own: 0, or why not. A
// record of this GPU in the shared file whose process is gone is one that
// another start or a guardian is putting back: waited for, as a viewer
// waits for its owner's record, rather than this monitor only watching a
// GPU that nobody owns. Another device's file never holds this GPU.
int lock_other_file(int fd, const char* device)
{
    for (int look = 1;; ++look) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        int error = errno;
        SettingsRecord record;
        if (error != EWOULDBLOCK || device || look >= RecordLooks || !read_record(fd, &record) ||
            !names_this_gpu(record) || process_alive(record.pid))
            return error;
        nanosleep(&RecordPause, nullptr);
    }
}

enum OtherRecord {
    OtherClear,      // none, put back, or another GPU's
    OtherHeld,       // a live monitor holds this GPU there (`holder`)
    OtherUnreadable, // this GPU's settings there could not be read
};

// Puts back what the record at `path` (`device`'s file, or the shared one)
// says, when no live monitor holds the file. The shared one held for this
// GPU means a monitor of an earlier release still runs.
OtherRecord repair_other_record(const char* path, const char* device, SettingsRecord* holder,
                                uint32_t* ref_max_freq)
{
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return OtherClear;
    OtherRecord state = OtherClear;
    if (state_file_trusted(fd)) {
        // As the claim does with its own: the earlier releases' file may
        // still be readable by all, and so a lock any user may hold.
        (void)fchmod(fd, 0600);
        int locked = lock_other_file(fd, device);
        if (locked == 0) {
            if (!repair_earlier_run(fd, device, ref_max_freq))
                state = OtherUnreadable;
        } else if (locked == EWOULDBLOCK && !device && read_record(fd, holder) && names_this_gpu(*holder)) {
            state = OtherHeld;
        }
    }
    close(fd);
    return state;
}

// The state files of other devfreq devices, and the earlier releases'
// shared one: a dead monitor's record in any of them is put back by the
// next owner's start on any GPU, as it was with one file for all (a board
// left pinned waits for no particular run). One a live monitor holds is
// its own; one that still holds this GPU makes this monitor a viewer.
OtherRecord repair_other_records(SettingsRecord* holder, uint32_t* ref_max_freq)
{
    OtherRecord state = repair_other_record(SharedStatePath, nullptr, holder, ref_max_freq);
    DIR* run = opendir("/run");
    if (!run)
        return state;
    constexpr char Prefix[] = "gpu_utilization_clock_tracing.";
    constexpr char Suffix[] = ".state";
    const char* own = StatePath + 5; // past "/run/"
    while (const dirent* entry = readdir(run)) {
        size_t len = strlen(entry->d_name);
        if (len <= sizeof Prefix + sizeof Suffix - 2 ||
            strncmp(entry->d_name, Prefix, sizeof Prefix - 1) != 0 ||
            strcmp(entry->d_name + len - (sizeof Suffix - 1), Suffix) != 0 || strcmp(entry->d_name, own) == 0)
            continue;
        char path[StatePathCapacity];
        if (snprintf(path, sizeof path, "/run/%s", entry->d_name) >= static_cast<int>(sizeof path))
            continue;
        char device[StatePathCapacity];
        snprintf(device, sizeof device, "%.*s",
                 static_cast<int>(len - (sizeof Prefix - 1) - (sizeof Suffix - 1)),
                 entry->d_name + sizeof Prefix - 1);
        OtherRecord found = repair_other_record(path, device, holder, ref_max_freq);
        if (found != OtherClear && state == OtherClear)
            state = found;
    }
    closedir(run);
    return state;
}

// The snapshot and the writes about to follow: what the record holds and
// what the guardian keeps. Without a switch, only who runs on which GPU.
SettingsRecord plan_settings(const char* limit, const char* bottom)
{
    SettingsRecord record = {};
    record.pid = static_cast<int32_t>(getpid());
    record.platform = PF;
    if (PF == PlatformFound)
        snprintf(record.device, sizeof record.device, "%s", Gpu.name);
    record.switched = limit != nullptr;
    if (!record.switched)
        return record;
    memcpy(record.saved[0], Governor, SavedTextSize);
    memcpy(record.saved[1], MaxFreq, SavedTextSize);
    memcpy(record.saved[2], MinFreq, SavedTextSize);
    snprintf(record.wrote[0], SavedTextSize, "%s", SwitchGovernor);
    // The switch leaves a limit it could not save alone.
    if (MaxFreq[0] != '\0')
        snprintf(record.wrote[1], SavedTextSize, "%s", limit);
    if (MinFreq[0] != '\0')
        snprintf(record.wrote[2], SavedTextSize, "%s", limit);
    snprintf(record.wrote_bottom, SavedTextSize, "%s", bottom);
    return record;
}

// The plan, then each read-back: the owner's record as last written.
SettingsRecord OwnRecord = {};
// The limits the restore put back as no limit, for its one line.
int UnsetAtRestore = 0;

// Writes the record whole, or leaves the file empty (a full /run): a later
// start must never find part of one. The lock stays either way, so later
// monitors still only watch; the guardian is then the only repair.
void write_record()
{
    char text[RecordCapacity];
    size_t len = format_record(OwnRecord, text);
    if (pwrite(fd_state, text, len, 0) != static_cast<ssize_t>(len))
        drop_record();
}

// Records what a setting read right after the switch wrote it, before the
// next write: a kernel may show a limit other than the text written.
void note_read_back(int setting, const char* text)
{
    tell_guardian_read_back(setting, text);
    // Kept in every role that switches: the restore reads another
    // request's cap and floor from it.
    char* kept = setting == LowerAtBottom ? OwnRecord.read_bottom : OwnRecord.read_back[setting];
    snprintf(kept, SavedTextSize, "%s", text);
    if (Role == RoleOwner)
        write_record();
}

// Told the plan before the switch's first write, in both roles that
// switch: the record for a later start, then the guardian for the moment
// this monitor dies without restoring.
void note_switch(const char* limit, const char* bottom)
{
    OwnRecord = plan_settings(limit, bottom);
    if (Role == RoleOwner)
        write_record();
    if (limit)
        start_guardian(OwnRecord, fd_state);
}

// A viewer's line, and its reference: the owner's when its record says.
void say_owner(const SettingsRecord* record, uint32_t* ref_max_freq)
{
    *ref_max_freq = 0;
    if (!record || !process_alive(record->pid)) {
        printf("Another monitor holds the GPU settings: this one only watches.\n");
        return;
    }
    take_owner_reference(*record, ref_max_freq);
    printf("Another monitor (pid %d) holds the GPU settings: this one only watches.\n", record->pid);
}

// Waits briefly for the owner's record and says who owns the settings.
// True instead when the lock comes free meanwhile: an owner that had
// already emptied its record has gone, and this monitor owns the settings.
bool watch_owner(uint32_t* ref_max_freq)
{
    SettingsRecord record;
    bool found = false;
    // A record whose process is gone is the one an owner is still
    // repairing: wait for the live owner's own.
    for (int look = 0; look < RecordLooks && !found; ++look) {
        found = read_record(fd_state, &record) && process_alive(record.pid);
        if (found)
            break;
        if (flock(fd_state, LOCK_EX | LOCK_NB) == 0)
            return true;
        nanosleep(&RecordPause, nullptr);
    }
    close(fd_state);
    fd_state = -1;
    say_owner(found ? &record : nullptr, ref_max_freq);
    return false;
}

} // namespace

void take_settings(uint32_t* ref_max_freq)
{
    Role = claim_settings();
    if (Role == RoleViewer) {
        if (!watch_owner(ref_max_freq))
            return;
        Role = RoleOwner;
    }
    if (Role == RoleOwner) {
        // Another start tries a repair that failed again; this one writes
        // nothing.
        SettingsRecord holder;
        OtherRecord other = OtherClear;
        bool repaired = repair_earlier_run(fd_state, Gpu.name, ref_max_freq) &&
                        (other = repair_other_records(&holder, ref_max_freq)) == OtherClear;
        if (!repaired) {
            close(fd_state);
            fd_state = -1;
            Role = RoleViewer;
            if (other == OtherHeld)
                say_owner(&holder, ref_max_freq);
            return;
        }
    }
    // The snapshot and the switch open one node at a time: besides the one
    // held, one more must be free now.
    fd_spare = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    int free_one = fd_spare < 0 ? -1 : fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (free_one >= 0)
        close(free_one);
    if (free_one < 0) {
        if (fd_spare >= 0)
            close(fd_spare);
        fd_spare = -1;
        // Nothing is saved, so the restore writes nothing either.
        printf("Too few descriptors to put the GPU settings back: they are left as they are.\n");
        *ref_max_freq = static_cast<uint32_t>(get_max_freq());
        return;
    }
    store_status();
    enable_dvfs(note_switch, note_read_back);
    // The saved text, not the node: the reference is the upper limit as it
    // was before the switch pinned it.
    match_freq(MaxFreq, ref_max_freq);
}

bool give_back_settings()
{
    if (Role == RoleViewer)
        return true;
    if (fd_spare >= 0)
        close(fd_spare);
    // Apart from the settings: it goes back whenever it reads as written.
    put_back_profiling(OwnRecord);
    // A run that switched nothing writes nothing back: a limit reads as
    // every request's aggregate, and writing that back would make another
    // request's cap or floor the user's own, or undo a limit set meanwhile.
    if (!OwnRecord.switched) {
        if (Role == RoleOwner)
            drop_record();
        return true;
    }
    // The snapshot's texts, but a limit that another request's cap
    // explained at start goes back as no limit: the user's own request
    // under it cannot be read, and the cap's own value must never become it.
    char texts[SettingCount][SavedTextSize];
    int unset = plan_restore(OwnRecord, texts);
    // The record and the guardian stay: the guardian repairs once this
    // monitor has gone, or the next start does.
    if (!restore_settings(texts[0], texts[1], texts[2]))
        return false;
    if (Role == RoleOwner)
        drop_record();
    release_guardian();
    UnsetAtRestore = unset;
    return true;
}

void tell_unset_limits()
{
    char line[UnsetNoticeCapacity];
    size_t len = format_unset_notice(OwnRecord, UnsetAtRestore, line);
    if (len > 0)
        // A stopped terminal holds the shutdown no longer than this.
        write_bounded(STDERR_FILENO, line, len, 200 * NsPerMs);
    UnsetAtRestore = 0;
}

bool ProfilingTurnedOn = false;
// Why -p left the driver's profiling off; null where it is on. Told after
// the start-up line, which says first what the run found.
const char* ProfilingOffWhy = nullptr;

void take_profiling(bool watch_only)
{
    char path[NodePathCapacity + 32];
    ProfilingForm form = ProfilingNone;
    char now[SavedTextSize];
    bool found = find_profiling(path, sizeof path, &form);
    bool readable = found && read_profiling(path, now, sizeof now);
    if (form == ProfilingNone || (readable && profiling_shows_busy(form, now)))
        return;
    char wrote[SavedTextSize];
    const char* why = nullptr;
    // panfrost before 6.10 keeps it in debugfs, which may not be mounted.
    if (!found)
        why = "no switch of it found, in sysfs or debugfs";
    else if (!readable)
        why = "its switch could not be read";
    else if (watch_only)
        why = "-w never turns it on";
    else if (Role == RoleViewer)
        why = "another monitor owns the settings";
    else if (!plan_profiling(form, now, wrote, sizeof wrote))
        why = "it reads as no setting this monitor knows";
    if (!why) {
        if (OwnRecord.pid == 0)
            OwnRecord = plan_settings(nullptr, "");
        snprintf(OwnRecord.profiling_saved, SavedTextSize, "%s", now);
        snprintf(OwnRecord.profiling_wrote, SavedTextSize, "%s", wrote);
        // Recorded, and the guardian told, before the write: a monitor
        // killed right after it leaves enough behind to put it back.
        if (Role == RoleOwner)
            write_record();
        start_guardian(OwnRecord, fd_state);
        tell_guardian_profiling(now, wrote);
        int fd = open(path, O_WRONLY | O_CLOEXEC);
        size_t len = strlen(wrote);
        bool done = fd >= 0 && write(fd, wrote, len) == static_cast<ssize_t>(len);
        if (fd >= 0)
            close(fd);
        if (done) {
            ProfilingTurnedOn = true;
            return;
        }
        why = "it could not be turned on";
    }
    ProfilingOffWhy = why;
}

void tell_profiling_off()
{
    if (!ProfilingOffWhy)
        return;
    char line[160];
    int n =
        snprintf(line, sizeof line, "The GPU driver's profiling is off: its clients show memory only (%s).\n",
                 ProfilingOffWhy);
    // A stopped terminal gets the line for a moment only.
    if (n > 0)
        write_bounded(STDERR_FILENO, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1,
                      200 * NsPerMs);
}

bool profiling_turned_on(const char** before, const char** after)
{
    *before = OwnRecord.profiling_saved;
    *after = OwnRecord.profiling_wrote;
    return ProfilingTurnedOn;
}

bool owns_settings()
{
    return Role != RoleViewer;
}

void watch_settings(uint32_t* ref_max_freq)
{
    // Read only, never locked: even a shared lock held for a moment would
    // turn an owner starting at that moment into a viewer.
    Role = RoleViewer;
    *ref_max_freq = 0;
    SettingsRecord record;
    bool owned = false;
    // As the claim opens it: a FIFO or a device at the path must not block
    // or take this monitor's terminal.
    format_state_path(Gpu.name, StatePath);
    // This GPU's own file first; a monitor of an earlier release records
    // in the shared one, and there only a record naming this GPU counts.
    const char* const paths[] = {StatePath, SharedStatePath};
    for (const char* path : paths) {
        fd_state = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd_state < 0)
            continue;
        // Only a file the way an owner leaves it says whose reference counts.
        owned = state_file_trusted(fd_state) && read_record(fd_state, &record) && process_alive(record.pid) &&
                names_this_gpu(record);
        close(fd_state);
        fd_state = -1;
        if (owned)
            break;
    }
    if (owned)
        take_owner_reference(record, ref_max_freq);
    else
        take_current_reference(ref_max_freq);
}

size_t format_state_path(const char* device, char* out)
{
    int n = snprintf(out, StatePathCapacity, "/run/gpu_utilization_clock_tracing.%s.state", device);
    return n > 0 && static_cast<size_t>(n) < StatePathCapacity ? static_cast<size_t>(n) : 0;
}

bool cap_seen_at_switch()
{
    return other_cap(OwnRecord) != 0;
}

const char* pinned_limit()
{
    if (Role == RoleViewer || !OwnRecord.switched)
        return nullptr;
    return OwnRecord.wrote[1][0] ? OwnRecord.wrote[1] : OwnRecord.wrote[2];
}
