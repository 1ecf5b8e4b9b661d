// Opening a trace where other users can write, as the kernel's protected_symlinks and protected_regular do.
#pragma once

#include <cstdint>

// Why a file may not be opened there; null when it may. In a sticky
// directory that every user can write (/tmp), an existing entry is trusted
// only when the user or the directory's owner owns it: a link or a file of
// anyone else may have been planted to make this user write where that
// user chose. Pure: the directory's mode and owner, the entry's, the user.
const char* find_write_refusal(uint32_t dir_mode, uint32_t dir_uid, bool exists, bool is_link,
                               uint32_t entry_uid, uint32_t user);

inline constexpr char PlantedLinkReason[] =
    "a symbolic link of another user in a sticky directory that others can write";
inline constexpr char PlantedFileReason[] =
    "a file of another user in a sticky directory that others can write";

// open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644), refused as
// find_write_refusal says, for the last name and for every link on the way
// to it, whatever the machine's sysctl settings. An existing file keeps
// what it holds; *created tells whether this call made the file.
// Returns the descriptor, or -1 with errno set, or -1 with *refusal set to
// the reason (errno then means nothing).
int open_protected(const char* path, const char** refusal, bool* created);
