// `orva snapshot create|list|set|delete`: the administrator's side of a
// configured share's snapshots, on top of snapshot_admin.h.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

#include "cli/commands.h"
#include "common/json.h"
#include "config/config.h"
#include "snapshots/snapshot_admin.h"
#include "snapshots/snapshot_schedule.h"
#include "snapshots/snapshot_timer.h"

namespace orva::cli {

namespace {

// A description is the user's text; in the table it must stay one row and
// must not reach the terminal as control sequences.
std::string Printable(const std::string& text) {
    // Each replaced byte stays one byte, so the text keeps its length: "a\nb" comes out as "a?b",
    // still three bytes. PrintTable relies on this when it measures raw names but pads printable
    // ones.
    std::string shown = text;
    for (char& c : shown) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the "below
        // 0x20" test; as unsigned it is 195 and is kept.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = '?';
    }
    return shown;
}

// The width counts bytes, not characters on screen. Text longer than the width is returned uncut,
// and comparing before subtracting keeps the unsigned difference from wrapping round to a huge
// count.
std::string Padded(const std::string& text, size_t width) {
    return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// An absent --name reaches CreateSnapshot as an empty string, so what is printed is the name it
// hands back in `created`, not the option's value.
int Create(const Config& config, const ShareEntry& share, const CommandLine& line) {
    const std::string* name = line.Value("--name");
    const std::string* desc = line.Value("--desc");
    SnapshotAttributes attributes;
    attributes.desc = desc ? *desc : std::string();
    attributes.hide = line.Has("--hide");
    std::string created;
    std::string error;
    if (!CreateSnapshot(config, share, name ? *name : std::string(), attributes, created, error)) {
        return Fail(kExitFailed, error);
    }
    // The name alone, so that a script can take it from stdout.
    std::printf("%s\n", created.c_str());
    return kExitOk;
}

// When the schedule removes each snapshot; empty for a share without one.
using Removals = std::map<std::string, time_t>;

// For a share with a schedule: how its last run ended, and per snapshot
// who took it and when the schedule will remove it.
void PrintScheduleLine(const Config& config, const ShareEntry& share) {
    ScheduleRecord record;
    if (!LastScheduleRun(config.stateDir, share.name, record)) {
        std::printf("schedule: every %llds, no run yet\n", share.schedule.everySeconds);
    } else if (record.failures.empty()) {
        std::printf("schedule: last run %s, ok\n", record.ran.c_str());
    } else {
        // Only the first of the recorded failures is shown, and through Printable, so that the
        // schedule stays one line above the table.
        std::printf("schedule: last run %s, failed: %s\n", record.ran.c_str(),
                    Printable(record.failures.front()).c_str());
    }
}

std::string RemovalText(const SnapshotInfo& snapshot, const Removals& removals) {
    // This test has to come before the lookup: a snapshot made by hand or marked to be kept, if it
    // has no entry in `removals`, would otherwise be reported as going "after a year".
    if (!snapshot.attributes.scheduled || snapshot.attributes.keep) return "never";
    const auto found = removals.find(snapshot.name);
    return found == removals.end() ? "after a year" : CreatedText(found->second);
}

void PrintTable(const ShareEntry& share, const std::vector<SnapshotInfo>& snapshots,
                const Removals& removals) {
    // The widths start at the lengths of the headings, so that the columns still line up when
    // there are no snapshots or only short names; the first loop then widens them to the longest
    // value.
    size_t nameWidth = 4;     // "NAME"
    size_t createdWidth = 7;  // "CREATED"
    for (const SnapshotInfo& snapshot : snapshots) {
        nameWidth = std::max(nameWidth, snapshot.name.size());
        createdWidth = std::max(createdWidth, snapshot.attributes.created.size());
    }
    const bool scheduled = share.schedule.enabled;
    // The two extra headings take 10 and 22 columns, the same widths the rows are padded to below;
    // a change to one needs the same change to the other.
    std::printf("%s  %s  HIDDEN  %sDESCRIPTION\n", Padded("NAME", nameWidth).c_str(),
                Padded("CREATED", createdWidth).c_str(),
                scheduled ? "BY        REMOVED               " : "");
    for (const SnapshotInfo& snapshot : snapshots) {
        const SnapshotAttributes& attributes = snapshot.attributes;
        std::string schedule;
        if (scheduled) {
            schedule = Padded(attributes.scheduled ? "schedule" : "hand", 10) +
                       Padded(RemovalText(snapshot, removals), 22);
        }
        // The description comes last and unpadded, so its length cannot shift another column. A
        // missing creation time is shown as "-", which keeps every field of the row filled.
        std::printf(
            "%s  %s  %s  %s%s\n", Padded(Printable(snapshot.name), nameWidth).c_str(),
            Padded(attributes.created.empty() ? "-" : attributes.created, createdWidth).c_str(),
            attributes.hide ? "yes   " : "no    ", schedule.c_str(),
            Printable(attributes.desc).c_str());
    }
}

void PrintJson(const std::vector<SnapshotInfo>& snapshots, const Removals& removals) {
    // Created as an array from the start, so that a share without snapshots gives an empty list
    // and not null.
    Json::Value list(Json::arrayValue);
    for (const SnapshotInfo& snapshot : snapshots) {
        Json::Value item(Json::objectValue);
        item["name"] = snapshot.name;
        item["created"] = snapshot.attributes.created;
        item["hide"] = snapshot.attributes.hide;
        // The description goes in as stored, not through Printable: a script gets the user's exact
        // text.
        item["desc"] = snapshot.attributes.desc;
        item["scheduled"] = snapshot.attributes.scheduled;
        item["keep"] = snapshot.attributes.keep;
        // Who took it from the administrator's page; null as the API has it.
        item["by"] = snapshot.attributes.by.empty() ? Json::Value()
                                                    : Json::Value(snapshot.attributes.by);
        const auto removal = removals.find(snapshot.name);
        // Without an entry in `removals` the key is left out altogether, unlike "by", which is
        // then present as null.
        if (removal != removals.end()) item["removed_at"] = CreatedText(removal->second);
        list.append(item);
    }
    std::printf("%s\n", CompactJson(list).c_str());
}

int List(const Config& config, const ShareEntry& share, const CommandLine& line) {
    std::vector<SnapshotInfo> all;
    std::string error;
    if (!ListSnapshots(config, share, all, error)) return Fail(kExitFailed, error);
    std::vector<SnapshotInfo> shown;
    for (const SnapshotInfo& snapshot : all) {
        // Hidden snapshots are dropped here unless --all asks for them; `all` itself stays
        // complete for the names and the removal times below.
        if (line.Has("--all") || !snapshot.attributes.hide) shown.push_back(snapshot);
    }
    // Tested first, so --names wins when --json is given too. It prints from `all`, hidden
    // snapshots included, whether or not --all is there.
    if (line.Has("--names")) {
        // For scripts and the shell's completion: every name, as it is.
        for (const SnapshotInfo& snapshot : all) std::printf("%s\n", snapshot.name.c_str());
    } else {
        Removals removals;
        if (share.schedule.enabled) {
            // Computed from `all` and not from `shown`, so that the hidden snapshots take part in
            // the calculation and the times do not depend on --all.
            removals = ScheduledRemovals(share, all, std::time(nullptr), SnapshotTimerPace());
        }
        if (line.Has("--json")) {
            PrintJson(shown, removals);
        } else {
            // Printed for the table only: in front of the JSON it would make the output
            // unparsable.
            if (share.schedule.enabled) PrintScheduleLine(config, share);
            PrintTable(share, shown, removals);
        }
    }
    return kExitOk;
}

int Set(const Config& config, const ShareEntry& share, const CommandLine& line) {
    if (line.Has("--hide") && line.Has("--show")) {
        return Fail(kExitUsage, "snapshot set: --hide and --show exclude each other");
    }
    // In the three optionals an empty one means "leave as it is". An empty --desc text still fills
    // `desc`, and so counts as a change, to an empty description.
    std::optional<std::string> desc;
    if (const std::string* text = line.Value("--desc")) desc = *text;
    if (line.Has("--keep") && line.Has("--no-keep")) {
        return Fail(kExitUsage, "snapshot set: --keep and --no-keep exclude each other");
    }
    std::optional<bool> hide;
    // With both flags together refused above, --hide alone decides the value: --hide gives true,
    // --show gives false, neither leaves the optional empty.
    if (line.Has("--hide") || line.Has("--show")) hide = line.Has("--hide");
    std::optional<bool> keep;
    if (line.Has("--keep") || line.Has("--no-keep")) keep = line.Has("--keep");
    // These test whether a value is present, not what it is: --show alone makes `hide` hold false,
    // which is a change to make and passes.
    if (!desc && !hide && !keep) {
        return Fail(kExitUsage,
                    "snapshot set: nothing to change (give --desc, "
                    "--hide, --show, --keep or --no-keep)");
    }
    std::string error;
    // operands[1] is there because RunSnapshot has already required exactly two operands for this
    // action.
    if (!SetSnapshotAttributes(config, share, line.operands[1], desc, hide, error, keep)) {
        return Fail(kExitFailed, error);
    }
    return kExitOk;
}

// Deletes at once, without asking back. As in Set, the second operand is guaranteed by the count
// in the action's row.
int Delete(const Config& config, const ShareEntry& share, const CommandLine& line) {
    std::string error;
    if (!DeleteSnapshot(config, share, line.operands[1], error)) {
        return Fail(kExitFailed, error);
    }
    return kExitOk;
}

}  // namespace

// Picks the action from a table, parses the words by that action's own options, and loads the
// configuration and finds the share before calling it. An action can therefore count on a valid
// share and on its number of operands; mistakes found up to there exit with kExitUsage.
int RunSnapshot(const std::vector<std::string>& words) {
    using Run = int (*)(const Config&, const ShareEntry&, const CommandLine&);
    // One row per action. `valued` names the options that take a value and `flags` those that take
    // none; `operands` is what makes the indexing of line.operands in the actions valid.
    struct Action {
        const char* name;
        const char* usage;
        size_t operands;  // SHARE, and NAME for set and delete
        std::set<std::string> valued;
        std::set<std::string> flags;
        Run run;
    };
    static const Action kActions[] = {
        {"create",
         "orva snapshot create SHARE [--name N] [--desc TEXT] [--hide]",
         1,
         {"--name", "--desc"},
         {"--hide"},
         Create},
        {"list",
         "orva snapshot list SHARE [--all] [--json | --names]",
         1,
         {},
         {"--all", "--json", "--names"},
         List},
        {"set",
         "orva snapshot set SHARE NAME [--desc TEXT] [--hide|--show] [--keep|--no-keep]",
         2,
         {"--desc"},
         {"--hide", "--show", "--keep", "--no-keep"},
         Set},
        {"delete", "orva snapshot delete SHARE NAME", 2, {}, {}, Delete},
    };
    // The one action on every share with a schedule, not on one SHARE.
    if (!words.empty() && words[0] == "auto") {
        // Passes on the words after "auto", which may be none; this comes before the table because
        // every row there needs a SHARE.
        return RunSnapshotAuto({words.begin() + 1, words.end()});
    }
    const Action* action = nullptr;
    for (const Action& candidate : kActions) {
        if (!words.empty() && words[0] == candidate.name) action = &candidate;
    }
    // Reached with no words at all as well as with an unknown one. Past this point words[0]
    // exists, which the words.begin() + 1 below depends on.
    if (action == nullptr) {
        return Fail(kExitUsage,
                    "usage: orva snapshot create|list|set|delete SHARE ... | auto "
                    "(\"orva help\" tells more)");
    }

    CommandLine line;
    std::string error;
    if (!ParseCommandLine({words.begin() + 1, words.end()}, action->valued, action->flags, line,
                          error)) {
        return Fail(kExitUsage, "snapshot " + std::string(action->name) + ": " + error);
    }
    // The count must match exactly: "delete docs a b" has three operands and is refused, instead
    // of deleting "a" and ignoring "b".
    if (line.operands.size() != action->operands) {
        return Fail(kExitUsage, std::string("usage: ") + action->usage);
    }
    Config config;
    if (!LoadConfig(line.configPath, config, error)) return Fail(kExitUsage, error);
    const ShareEntry* share = config.FindShare(line.operands[0]);
    if (share == nullptr) {
        return Fail(kExitUsage, line.configPath + ": no share \"" + line.operands[0] + "\"");
    }
    return action->run(config, *share, line);
}

}  // namespace orva::cli
