// The codes ORVA.Files answers with besides 0, each in the body
// {"code": N, "data": {"message": ..., ...}}. Documented in README.md;
// the web application shows each in plain words.
#pragma once

namespace orva::files {

enum FilesCode : int {
    kFilesBadParameter = 2001,   // missing, of the wrong type, or not a usable value
    kFilesNoAccess = 2002,       // no such share, or the user may not read it
    kFilesReadOnly = 2003,       // the user may read the share, not change it
    kFilesNoBrowsing = 2004,     // snapshot browsing is off for the share
    kFilesNoSnapshot = 2005,     // no such snapshot (or a hidden one)
    kFilesNotFound = 2006,       // ENOENT, ENOTDIR
    kFilesDenied = 2007,         // the file system refused the user (EACCES, EPERM)
    kFilesLeadsOut = 2008,       // a link, ".." or a mount point would leave the share
    kFilesWrongType = 2009,      // a folder where a file is needed, or the other way
    kFilesChanged = 2010,        // restore over: `confirm` missing or the live item changed
    kFilesExists = 2011,         // the name to write is taken
    kFilesNoSpace = 2012,        // ENOSPC, EDQUOT
    kFilesTooLarge = 2013,       // past a bound of the method (diff's 1 MiB, not text)
    kFilesCancelled = 2014,      // a restore or roll back cancelled by the user
    kFilesChangeSetChanged = 2015,  // roll back: the changes are no longer those confirmed
    kFilesTooManyChanges = 2016,    // roll back: the changes are past the bound of `changes`
    kFilesSystemError = 2099,    // any other system error
};

// The code for a system error number.
int CodeOfErrno(int errnum);

}  // namespace orva::files
