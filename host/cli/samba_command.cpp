// `orva samba SHARE`: the smb.conf section that offers a configured
// share to Windows with its shown snapshots as "Previous Versions"
// (snapshots/samba_view.h), each line with a comment saying what it does.
// It brings the share's view up to date too, so that the section works
// once pasted, and tells on stderr (a warning each) what the view cannot
// show. Refused, with the reason, where no view is kept ("samba_dir"
// unset), where the share shows no snapshots ("snapshot_browsing" off),
// and for a name or path smb.conf cannot hold as it is.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "config/config.h"
#include "snapshots/samba_view.h"

namespace orva::cli {

namespace {

// smb.conf reads a line as it is, a section's name up to "]", and
// expands "%" in a path (%U: the user's name); nothing here may hold them.
bool FitsSmbConf(const std::string& text) {
    return text.find_first_of("[]%\n\r") == std::string::npos;
}

// A name of "valid users": "@" before a group, in quotes when it has a space.
std::string Principal(const AclEntry& entry) {
    const std::string name = entry.group.empty() ? entry.user : "@" + entry.group;
    return name.find(' ') == std::string::npos ? name : "\"" + name + "\"";
}

std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
    return text;
}

void PrintSection(const Config& config, const ShareEntry& share) {
    std::vector<std::string> valid;
    std::vector<std::string> readOnly;
    for (const AclEntry& entry : share.acl) {
        if (entry.access == Access::None) continue;
        valid.push_back(Principal(entry));
        if (entry.access == Access::ReadOnly) readOnly.push_back(Principal(entry));
    }
    const bool btrfs = share.snapshots == SnapshotBackend::Btrfs;
    std::printf(
        "# The share \"%s\" of %s for Samba, with its snapshots as Windows'\n"
        "# \"Previous Versions\": paste into /etc/samba/smb.conf, then run\n"
        "# smbcontrol smbd reload-config. Samba applies its own access rules, not\n"
        "# orva.json's: each user needs a Samba password (smbpasswd -a NAME), and\n"
        "# the files' own permissions apply as ever.\n"
        "[%s]\n"
        "   # The share's folder.\n"
        "   path = %s\n"
        "   # Who may connect, drawn from the share's \"acl\" as a start.\n"
        "   valid users = %s\n"
        "   # Those the \"acl\" lets read only; the others may write.\n"
        "   read only = no\n"
        "   read list = %s\n"
        "   # Previous Versions from snapshots (shadow_copy2)%s\n"
        "   vfs objects = shadow_copy2%s\n"
        "   # The view orva keeps of the snapshots the web page shows: one link\n"
        "   # per snapshot, never a hidden one, named by the time it was taken.\n"
        "   shadow:snapdir = %s\n"
        "   # Each snapshot holds the share from its root.\n"
        "   shadow:mountpoint = %s\n"
        "   # The links' names: the UTC time, to the second...\n"
        "   shadow:format = %s\n"
        "   # ...read as UTC, so that no time zone shifts a version.\n"
        "   shadow:localtime = no\n"
        "   # Newest first.\n"
        "   shadow:sort = desc\n"
        "   # The snapshots' own folder out of sight; versions do not need it.\n"
        "   veto files = /#snapshot/\n",
        share.name.c_str(), config.path.c_str(), share.name.c_str(), share.path.c_str(),
        Joined(valid).c_str(), Joined(readOnly).c_str(),
        btrfs ? ", and a copy of a version\n   # made on the server sharing its blocks (btrfs)."
              : ".",
        btrfs ? " btrfs" : "", SambaViewPath(config, share).c_str(), share.path.c_str(),
        kSambaViewFormat);
}

}  // namespace

int RunSamba(const std::vector<std::string>& words) {
    CommandLine line;
    std::string error;
    if (!ParseCommandLine(words, {}, {}, line, error)) return Fail(kExitUsage, "samba: " + error);
    if (line.operands.size() != 1) return Fail(kExitUsage, "usage: orva samba SHARE");
    Config config;
    if (!LoadConfig(line.configPath, config, error)) return Fail(kExitUsage, error);
    const ShareEntry* share = config.FindShare(line.operands[0]);
    if (share == nullptr) {
        return Fail(kExitUsage, line.configPath + ": no share \"" + line.operands[0] + "\"");
    }
    if (config.sambaDir.empty()) {
        return Fail(kExitUsage, line.configPath +
                                    ": samba_dir is not set: set it to a folder of orva's own "
                                    "outside state_dir (\"/var/lib/orva-samba\", say), where "
                                    "orva keeps the view of the snapshots Samba reads");
    }
    if (!share->snapshotBrowsing) {
        return Fail(kExitUsage, line.configPath + ": share " + share->name +
                                    " has snapshot_browsing off: Windows would be shown no "
                                    "versions of it (turn it on, or share it without "
                                    "shadow_copy2)");
    }
    const bool anyone =
        std::any_of(share->acl.begin(), share->acl.end(),
                    [](const AclEntry& entry) { return entry.access != Access::None; });
    if (!anyone) {
        // An empty "valid users" would let every Samba user in.
        return Fail(kExitUsage, line.configPath + ": share " + share->name +
                                    " grants no one access in its acl: there is no one to offer "
                                    "it to");
    }
    for (const std::string& text : {share->name, share->path, config.sambaDir}) {
        if (!FitsSmbConf(text)) {
            return Fail(kExitUsage, "\"" + text +
                                        "\" cannot stand in smb.conf as it is (it holds [, ], "
                                        "% or a line break)");
        }
    }
    if (!UpdateSambaView(config, *share, error)) return Fail(kExitFailed, error);
    SambaViewPlan plan;
    if (!PlanSambaView(config, *share, plan, error)) return Fail(kExitFailed, error);
    PrintSection(config, *share);
    std::fflush(stdout);
    for (const std::string& problem : plan.problems) {
        Fail(kExitOk, "warning: share " + share->name + ": " + problem);
    }
    return kExitOk;
}

}  // namespace orva::cli
