// The front's sandbox: a seccomp filter, installed once it has given up
// root and before it reads a byte from the network, that lets it do only
// what serving HTTP takes (sockets it already has or accepts, memory,
// time, its event loop) and refuses the rest with EACCES: no file opened,
// no program run, no process made, no identity changed. What the front
// needs from elsewhere (the page, its settings, worker channels, later
// files to send) it is handed before, or as descriptors.
#pragma once

#include <string>

namespace orva {

// Installs the filter on the calling thread (and the threads it starts
// afterwards). False with `error` set when the kernel refuses it.
bool EnterFrontSandbox(std::string& error);

}  // namespace orva
