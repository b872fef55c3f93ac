#pragma once

// The mode of the folders an update makes. A product shared by several
// accounts (the nightly service and the desktop users of the product's
// group) is set up with group-writable set-group-ID folders (2775); every
// folder an update makes below such a folder passes that on, so that the
// next run of another account of the group can replace and delete what this
// one made. What a package's archive says never gives anyone write access:
// only the set-up does.

#include <sys/types.h>

namespace km {

// own (a package's folder mode, or 0755) without write access for group and
// others (its set-group-ID and sticky bits kept), plus the group bits and
// set-group-ID of the folder it is made in.
mode_t FolderModeIn(mode_t parentMode, mode_t own = 0755);

// Gives the folder dirFd FolderModeIn(mode of parentFd, own); 0 or errno.
int FitFolderMode(int dirFd, int parentFd, mode_t own = 0755);

// FitFolderMode for every folder below dirFd, each with its own mode as own
// and its parent's as it is then; links are never followed. True when every
// folder could be given its mode.
bool FitFolderModesBelow(int dirFd);

}  // namespace km
