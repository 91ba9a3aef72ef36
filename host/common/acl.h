// A file's POSIX ACLs carried over to its copy. A file with an ACL shows
// the ACL's mask (what its named users and groups may do) as its mode's
// group bits: a copy given the mode alone grants its owning group that
// much, where the original's group entry may grant nothing.
#pragma once

namespace orva {

// Gives the copy `to` the access ACL of `from` and, for a directory, its
// default ACL, where `from` has them; after the copy's mode is set, since
// setting a mode sets the ACL's mask. 0 (also where the file system keeps
// no ACLs), or the errno of the failure.
int CopyAcls(int from, int to, bool directory);

}  // namespace orva
