// A folder written into a zip as it is walked, for the download of a
// folder. Every entry is under one top folder (so that unzipping it makes
// that one folder, not a spill of its files), each opened relative to its
// parent: no link followed (a link is stored as a link), no mount point
// entered, nothing but folders, files and links stored. A name that is
// UTF-8 is marked so in its entry; one that is not keeps its bytes,
// unmarked.
//
// The walk keeps its folders on a list of its own, not on the call stack,
// and holds only the folder it is in open: a folder of any depth is
// written whole, whatever the stack's size and the descriptor limit.
#pragma once

#include <string>

namespace orva::files {

// Writes `folderFd` as the top folder `top`, with all it holds, into `out`
// as a zip. `shareRoot`: a live share's own folder, whose "#snapshot"
// holds the snapshots and is not its content. True once the zip is whole;
// false when it stopped short, with `problem` saying why (empty when `out`
// broke: the reader went away).
bool WriteFolderZip(int folderFd, const std::string& top, bool shareRoot, int out,
                    std::string& problem);

}  // namespace orva::files
