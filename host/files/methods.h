// The methods of ORVA.Files, version 1, one per file, each called by the
// module's table (module.cpp) once FilesRequest::Begin made the process
// the request's user. Each answers the request exactly once.
#pragma once

#include "files/request.h"

namespace orva::files {

void Shares(FilesRequest& request);    // shares_method.cpp
void List(FilesRequest& request);      // list_method.cpp
void Download(FilesRequest& request);  // download_method.cpp
void Versions(FilesRequest& request);  // versions_method.cpp
void Find(FilesRequest& request);      // find_method.cpp
void Restore(FilesRequest& request);   // restore_method.cpp
void Diff(FilesRequest& request);      // diff_method.cpp

// The located item opened for reading as a folder; false, answered (2009
// for what is not a folder), otherwise. list_method.cpp.
bool OpenFolder(FilesRequest& request, const Located& at, UniqueFd& folder);

// How a folder entry is typed in answers.
const char* TypeName(unsigned mode);

}  // namespace orva::files
