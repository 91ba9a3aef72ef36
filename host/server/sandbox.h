// The front's sandbox: a seccomp filter, installed once it has given up
// root and before it reads a byte from the network, that lets it do only
// what serving HTTP takes (sockets it already has or accepts, memory that
// is never executable, time, its event loop) and nothing else: no file
// opened (refused with EACCES, as the C library tries a few files of its
// own and does without them), no program run, no process made, no
// identity changed, no code mapped. Any other call ends the front
// with SIGSYS, as OpenSSH's privilege-separated child does: a front that
// makes one has been subverted or has a bug, and going on with an error
// would hide both. What the front needs from elsewhere (the page, its
// settings, worker channels, later files to send) it is handed before, or
// as descriptors.
//
// With ORVA_SANDBOX_TRAP=1 in its environment (the tests set it), the
// front first writes the refused call's name to stderr, then dies of
// SIGSYS all the same: the same end, with the call to add or to find.
#pragma once

#include <string>

namespace orva {

enum class SandboxEnd {
    Kill,  // SIGSYS from the kernel at once
    Trap,  // a SIGSYS handler names the call, then the process dies of it
};

// Trap when the environment has ORVA_SANDBOX_TRAP=1, Kill otherwise.
SandboxEnd SandboxEndFromEnvironment();

// Installs the filter on the calling thread (and the threads it starts
// afterwards). False with `error` set when the kernel refuses it.
bool EnterFrontSandbox(SandboxEnd end, std::string& error);

}  // namespace orva
