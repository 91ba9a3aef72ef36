// Debian's smbd for one test: on 127.0.0.1 at a free port, with a
// configuration, state folders and log of its own in a scratch folder,
// guests mapped to "nobody"; stopped by its pid (SIGTERM, then waited
// for) and its folder removed when the object goes, also when the test
// fails. smbclient talks to it as the guest.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "run_orva.h"
#include "scratch.h"

namespace orva::testing {

class SambaServer {
public:
    // Starts smbd with `shares` (smb.conf sections, as `orva samba`
    // prints them) after its own [global] section, and waits until it
    // answers. Null, with `reason` set, when it cannot.
    static std::unique_ptr<SambaServer> Start(const std::string& shares, std::string& reason);
    ~SambaServer();
    SambaServer(const SambaServer&) = delete;
    SambaServer& operator=(const SambaServer&) = delete;

    // smbclient on //127.0.0.1/SHARE, one connection running `commands`.
    CommandResult Client(const std::string& share, const std::string& commands) const;

    // The "@GMT-YYYY.MM.DD-HH.MM.SS" names that `allinfo FILE` lists.
    std::vector<std::string> Versions(const std::string& share, const std::string& file) const;

private:
    SambaServer() = default;
    ScratchDir dir_;
    std::string config_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Whether smbd and smbclient are where Debian puts them.
bool SambaInstalled();

}  // namespace orva::testing

// In a test: skips where Samba is missing, and fails there instead
// where btrfs is required (as root in CI, where the test command installs
// it: scripts/debian-packages).
#define ORVA_REQUIRE_SAMBA_OR_SKIP()                                              \
    do {                                                                          \
        if (!::orva::testing::SambaInstalled()) {                                 \
            if (::orva::testing::BtrfsRequired()) {                               \
                FAIL() << "Samba is required here: install samba, smbclient and " \
                          "samba-vfs-modules (scripts/debian-packages)";          \
            }                                                                     \
            GTEST_SKIP() << "no smbd or smbclient";                               \
        }                                                                         \
    } while (0)
