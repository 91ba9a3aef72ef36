/*
 * Checks a loaded configuration against the machine it is to run on and gives the findings as
 * lines of text, each led by the configuration's path and the key concerned. The problems build on
 * one another: ServingProblems starts from StartProblems, which takes in ModulesDirProblems.
 * ConfigWarnings stands apart and marks its lines as warnings. Findings are gathered instead of
 * ending the check at the first, and an empty list means none was found. As files, modules and
 * cores are looked at live, the same configuration can give other lines on another machine.
 */
#include "cli/config_check.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "common/safe_file.h"
#include "framework/module_loader.h"
#include "identity/system_user.h"
#include "snapshots/btrfs.h"
#include "snapshots/samba_view.h"
#include "snapshots/snapshot_dir.h"

namespace orva::cli {

namespace {

std::string Line(const Config& config, const std::string& where, const std::string& what) {
    return config.path + ": " + where + ": " + what;
}

std::string Warning(const Config& config, const std::string& where, const std::string& what) {
    return Line(config, where, "warning: " + what);
}

// The path with its links resolved where it exists, so that a state_dir
// reached through a link into a share is still seen to be inside it.
std::string Resolved(const std::string& path) {
    // realpath fails when any part of the path is missing; the path is then compared as it was
    // configured.
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

bool IsInside(const std::string& path, const std::string& folder) {
    // The added slash keeps neighbours apart: "/data/a/x" is inside "/data/a", "/data/a2" is not.
    // The folder itself counts as inside. "/" needs its own case, as adding a slash would look for
    // "//".
    return path == folder || (folder == "/" ? true : path.rfind(folder + "/", 0) == 0);
}

// Whether `path` is the root of a btrfs subvolume; false too where it
// cannot be opened (the loader has said the folder exists).
bool IsSubvolume(const std::string& path) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bool btrfs = false;
    struct stat st {};
    // The order carries the check: the descriptor is tested before it is used, and `st` is read
    // only once fstat has filled it. IsSubvolumeRoot gets nothing but the stat data, so the file
    // system is settled first. The local `btrfs` does not hide the namespace, since a name before
    // "::" is looked up only among namespaces and types.
    return fd.valid() && btrfs::IsOnBtrfs(fd.get(), btrfs) == 0 && btrfs &&
           fstat(fd.get(), &st) == 0 && btrfs::IsSubvolumeRoot(st);
}

unsigned OnlineCores() {
    // sysconf gives -1 when it cannot tell; one core is then assumed, so two workers would already
    // draw the warning.
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return cores > 0 ? static_cast<unsigned>(cores) : 1;
}

}  // namespace

// Loads the folder into a registry of its own and asks that, instead of looking for a file name,
// so a module that is present but does not load is noticed as well.
std::vector<std::string> ModulesDirProblems(const std::string& modulesDir) {
    ModuleRegistry modules;
    std::vector<std::string> failures;
    if (!modules.LoadDirectory(modulesDir, failures)) {
        for (std::string& failure : failures) failure += "; the daemon would serve no API";
        return failures;
    }
    // Once the web page's API is served, failures of other modules are left out of the result.
    if (modules.Serves(kWebApplicationApi)) return {};
    std::vector<std::string> problems = {
        "no module in \"" + modulesDir + "\" serves " + kWebApplicationApi +
        ", the API the web page calls: build it (cmake --build build puts " + kWebApplicationApi +
        ".so into build/modules) or install it (the orva package puts it into "
        "/usr/lib/orva/webapi)"};
    // The single failures follow the summary, as one of them may tell why the API is missing.
    problems.insert(problems.end(), failures.begin(), failures.end());
    return problems;
}

std::vector<std::string> StartProblems(const Config& config) {
    std::vector<std::string> problems;
    if (config.shares.empty()) {
        problems.push_back(Line(config, "shares",
                                "no share to serve: add one, {\"name\": ..., \"path\": ..., "
                                "\"acl\": [...]} (see orva.json(5))"));
    }
    // An empty user list matters only when the accounts come from the configuration.
    if (config.accounts.source == AccountSource::Config && config.users.empty()) {
        problems.push_back(Line(config, "users",
                                "no user to log in: add one, {\"name\": ..., \"uid\": ..., "
                                "\"gid\": ...}, then set the password with orva user passwd NAME "
                                "(or set \"accounts\": \"system\")"));
    }
    for (const std::string& problem : ModulesDirProblems(config.modulesDir)) {
        problems.push_back(Line(config, "modules_dir", problem));
    }
    return problems;
}

// Adds to the start problems what serving over the network needs besides: the front user, the TLS
// files and the web page.
std::vector<std::string> ServingProblems(const Config& config) {
    std::vector<std::string> problems = StartProblems(config);
    SystemUser front;
    std::string error;
    // Only whether the look-up succeeds counts here; `front` is not used further.
    if (!LookUpSystemUser(config.server.frontUser, front, error)) {
        problems.push_back(Line(config, "front_user", error));
    }
    // The pairs point at the configuration's own strings. The loop relies on that: it knows the
    // private key by its address, not by its text.
    const std::pair<const char*, const std::string*> tls[] = {
        {"tls_certificate", &config.server.tlsCertificate},
        {"tls_private_key", &config.server.tlsPrivateKey}};
    // The daemon's own checks of the pair, which stop its start: there,
    // root's or its own to change, and the key not readable by others.
    for (const auto& [key, path] : tls) {
        struct stat st {};
        std::string unsafe;
        if (path->empty()) continue;
        // Each file gets one line at most, for the first thing found. stat follows links, so the
        // mode tested below is that of the file the link leads to.
        if (stat(path->c_str(), &st) != 0) {
            problems.push_back(Line(config, key, "\"" + *path + "\" cannot be found"));
        } else if (!IsSafeFile(*path, false, unsafe)) {
            // IsSafeFile has put its reason into `unsafe`, which becomes the line's text.
            problems.push_back(Line(config, key, unsafe));
        } else if (path == &config.server.tlsPrivateKey && (st.st_mode & S_IROTH) != 0) {
            // Only the read bit for others is tested: a key with mode 0644 is reported here, one
            // with 0640 is not.
            problems.push_back(
                Line(config, key,
                     *path + ": the private key is readable by others; chmod o-r " + *path));
        }
    }
    // The daemon stops at its start on a web application without a page.
    struct stat page {};
    const std::string index = config.server.wwwDir + "/index.html";
    // An empty www_dir skips this check.
    if (!config.server.wwwDir.empty() && stat(index.c_str(), &page) != 0) {
        problems.push_back(
            Line(config, "www_dir", "\"" + config.server.wwwDir + "\" has no index.html"));
    }
    return problems;
}

// Goes through the shares first, each of which can add several lines, then through the settings
// that concern the whole service. `error` is scratch space that the calls below share.
std::vector<std::string> ConfigWarnings(const Config& config) {
    std::vector<std::string> warnings;
    std::string error;
    for (size_t i = 0; i < config.shares.size(); ++i) {
        const ShareEntry& share = config.shares[i];
        const std::string where = "shares[" + std::to_string(i) + "]";
        if (share.snapshots == SnapshotBackend::Btrfs && !IsSubvolume(share.path)) {
            warnings.push_back(Warning(config, where + ".path",
                                       "\"" + share.path +
                                           "\" is not a btrfs subvolume, so no snapshot of it "
                                           "can be taken; make it one (btrfs subvolume create) "
                                           "or set \"snapshots\": \"directory\""));
        }
        // The service takes snapshots as root, and writes none into a
        // "#snapshot" that others could change.
        const std::string snapshotDir = SnapshotDirProblem(share, 0);
        if (!snapshotDir.empty()) warnings.push_back(Warning(config, where + ".path", snapshotDir));
        // Both sides are resolved, as a resolved path compared with an unresolved one could miss
        // the match. A state_dir that is the share's own folder counts too.
        if (IsInside(Resolved(config.stateDir), Resolved(share.path))) {
            warnings.push_back(Warning(config, "state_dir",
                                       "\"" + config.stateDir + "\" is inside the share \"" +
                                           share.name +
                                           "\": its users could read or change the snapshots' "
                                           "descriptions and hidden flags; move it out"));
        }
        // Either may hold the other: with samba_dir "/srv/views", the first test catches a share
        // at "/srv", the second a share at "/srv/views/a". If both are the same folder, both tests
        // hold but one warning is given.
        if (!config.sambaDir.empty() &&
            (IsInside(Resolved(config.sambaDir), Resolved(share.path)) ||
             IsInside(Resolved(share.path), Resolved(config.sambaDir)))) {
            warnings.push_back(Warning(config, "samba_dir",
                                       "\"" + config.sambaDir + "\" and the share \"" + share.name +
                                           "\" lie one inside the other: Samba's views belong "
                                           "in a folder of their own, out of every share"));
        }
        // A new plan for each share keeps one share's problems out of the next one's. When
        // planning fails, its error joins the problems already in the plan, so the loop below
        // reports them all alike; without a samba_dir nothing is planned.
        SambaViewPlan plan;
        if (!config.sambaDir.empty() && !PlanSambaView(config, share, plan, error)) {
            plan.problems.push_back(error);
        }
        for (const std::string& problem : plan.problems) {
            warnings.push_back(Warning(config, where, "Samba: " + problem));
        }
    }
    if (!config.sambaDir.empty()) {
        // Its 0700 folders would keep every Samba user from the links.
        if (IsInside(Resolved(config.sambaDir), Resolved(config.stateDir))) {
            warnings.push_back(Warning(config, "samba_dir",
                                       "\"" + config.sambaDir +
                                           "\" is inside state_dir, which Samba's users may "
                                           "not enter: no version would open; move it out"));
        }
        struct stat st {};
        // lstat does not follow a link, so a samba_dir that is itself a link fails the folder
        // test. A missing one draws no warning. 022 is the write bit of group and of others: 0755
        // passes, 0775 does not.
        if (lstat(config.sambaDir.c_str(), &st) == 0 &&
            (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)) {
            warnings.push_back(Warning(config, "samba_dir",
                                       "\"" + config.sambaDir +
                                           "\" is not a folder that root alone may write: orva "
                                           "keeps no view there, as every Samba user follows "
                                           "its links (chown root, chmod go-w)"));
        }
    }
    std::string host;
    int port = 0;
    if (ParseListen(config.listen, host, port, error) && host.rfind("127.", 0) != 0 &&
        config.server.tlsCertificate.empty()) {
        warnings.push_back(Warning(config, "listen",
                                   "\"" + config.listen +
                                       "\" is reachable from other machines without TLS: "
                                       "passwords and session cookies cross the network in "
                                       "clear text; set tls_certificate and tls_private_key, or "
                                       "listen on 127.0.0.1 behind a TLS proxy"));
    }
    const unsigned cores = OnlineCores();
    // As many workers as cores is fine: on 8 cores, 8 pass and 9 are warned about.
    if (config.server.workers > cores) {
        warnings.push_back(Warning(config, "workers",
                                   std::to_string(config.server.workers) +
                                       " workers, but this machine runs " + std::to_string(cores) +
                                       " at once: the rest only wait and take memory; leave it "
                                       "out for one per core"));
    }
    // Every login would then fail, the daemon serving on all the same.
    const std::string pamFile = "/etc/pam.d/" + config.accounts.pamService;
    struct stat pam {};
    // The file is looked for only with system accounts, where PAM decides on the login.
    if (config.accounts.source == AccountSource::System && stat(pamFile.c_str(), &pam) != 0) {
        warnings.push_back(Warning(config, "pam_service",
                                   pamFile + " does not exist: PAM refuses every login (install "
                                             "the package's, or name another service)"));
    }
    // A warning for each such user and not a problem, since other users may still be able to log
    // in.
    for (size_t i = 0; i < config.users.size(); ++i) {
        if (config.users[i].passwordHash.empty()) {
            warnings.push_back(Warning(config, "users[" + std::to_string(i) + "]",
                                       "\"" + config.users[i].name +
                                           "\" has no password and cannot log in: orva user "
                                           "passwd " +
                                           config.users[i].name));
        }
    }
    return warnings;
}

}  // namespace orva::cli
