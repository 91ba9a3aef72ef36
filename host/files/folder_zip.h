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
//
// The writer is a library of its own, liborva-zip.so beside the host
// library, which a process loads at its first zip: mapping libarchive and
// what it links (libxml2, ICU and five compressors) was a fifth of a whole
// `orva call` (107 of its 434 page faults), at every start of it and of a
// worker, where only a folder's download needs them.
#pragma once

#include <string>

// Writes `folderFd` as the top folder `top`, with all it holds, into `out`
// as a zip. `shareRoot`: a live share's own folder, whose "#snapshot"
// holds the snapshots and is not its content. True once the zip is whole;
// false when it stopped short, with `problem` saying why (empty when `out`
// broke: the reader went away). Defined in liborva-zip.so, the one name it
// exports.
extern "C" bool orva_write_folder_zip(int folderFd, const std::string& top, bool shareRoot, int out,
                                      std::string& problem);

namespace orva::files {

using FolderZipWriter = decltype(&orva_write_folder_zip);

// The writer, its library loaded once per process from the host library's
// folder; null with `problem` set when it cannot be.
FolderZipWriter LoadFolderZipWriter(std::string& problem);

}  // namespace orva::files
