// The methods of ORVA.Files, version 1, one per file, each called by the
// module's table (module.cpp) once FilesRequest::Begin made the process
// the request's user. Each answers the request exactly once.
#pragma once

#include <string>

#include "files/change_set.h"
#include "files/request.h"

namespace orva::files {

void Shares(FilesRequest& request);    // shares_method.cpp
void List(FilesRequest& request);      // list_method.cpp
void Download(FilesRequest& request);  // download_method.cpp
void Versions(FilesRequest& request);  // versions_method.cpp
void Find(FilesRequest& request);      // find_method.cpp
void Restore(FilesRequest& request);   // restore_method.cpp
void Diff(FilesRequest& request);      // diff_method.cpp
void Changes(FilesRequest& request);   // changes_method.cpp
void Rollback(FilesRequest& request);  // rollback_method.cpp

// The located item opened for reading as a folder; false, answered (2009
// for what is not a folder), otherwise. list_method.cpp.
bool OpenFolder(FilesRequest& request, const Located& at, UniqueFd& folder);

// Whether the located item is live (no #snapshot path), as `method`
// needs; false: answered (2001). changes_method.cpp.
bool LiveFolderOnly(FilesRequest& request, const Located& at, const char* method);

// The changes below the live folder `at` from the snapshot `from` to the
// snapshot `to` (empty: the live folder), each copy opened as the user;
// false: answered. changes_method.cpp.
bool FolderChanges(FilesRequest& request, const Located& at, const std::string& from,
                   const std::string& to, ChangeSet& set);

// A change as answers give it: {"path", "epath"?, "name", "ename"?,
// "kind", "from", "to"}. changes_method.cpp.
Json::Value ChangeValue(const Located& at, const Change& change);

// How a folder entry is typed in answers.
const char* TypeName(unsigned mode);

}  // namespace orva::files
