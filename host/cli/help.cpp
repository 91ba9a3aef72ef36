/*
 * Builds the help texts as strings and leaves printing to the callers. The list of all commands
 * and the usage of a single one are assembled from the same constant table, so a command's
 * synopsis reads alike in both. The functions keep no state and can be called in any order. A row
 * here only describes a command: what runs it is chosen by name in the mains of orva and
 * orva-daemon, so a new command needs both.
 */
#include "cli/help.h"

#include <algorithm>

#include "config/config.h"

namespace orva::cli {

namespace {

// One row of the table. The texts are joined with no line breaks added between rows, so each
// non-empty one has to end in its own newline. A command without options of its own holds ""
// rather than null, because CommandUsage appends the field unchecked.
struct CommandHelp {
    // Compared whole and case-sensitively, so it must be the very word typed after "orva".
    const char* name;
    const char* synopsis;  // the lines the overview shows
    const char* details;   // what the command's own usage adds
    const char* options;   // its options but --config and --help, one a line
};

// The order of the overview.
const CommandHelp kCommands[] = {
    {"call", "  orva call --user NAME API VERSION METHOD [PARAMS_JSON]\n",
     "Serves one request in this process as the configured user NAME, on a\n"
     "fresh session: loads every module in modules_dir, runs the API's check\n"
     "row, then its method row, and prints the module's answer as one line\n"
     "{\"code\":N,\"data\":V}. PARAMS_JSON is a JSON object (default {}).\n"
     "Calling as anyone but yourself needs root. The status is 0 whenever a\n"
     "row served the request, whatever code the module answered.\n",
     "  --user NAME    the configured user the request runs as\n"},
    {"snapshot",
     "  orva snapshot create SHARE [--name N] [--desc TEXT] [--hide]\n"
     "  orva snapshot list SHARE [--all] [--json | --names]\n"
     "  orva snapshot set SHARE NAME [--desc TEXT] [--hide | --show]\n"
     "                    [--keep | --no-keep]\n"
     "  orva snapshot delete SHARE NAME\n"
     "  orva snapshot auto [--now TIME] [--dry-run]\n",
     "The snapshots of a configured share. create takes one (read-only on\n"
     "btrfs; default name: the current UTC time, %Y-%m-%d_%H.%M.%S as\n"
     "2024-05-01_14.30.00) and prints its name; list prints a table of\n"
     "name, creation time, hidden flag and description (for a share with\n"
     "a schedule also how its last run ended, who took each snapshot and\n"
     "when the schedule will remove it); set changes the stored\n"
     "description, hidden flag or keep mark; delete removes a snapshot and\n"
     "its attributes. auto runs every share's schedule once: takes the\n"
     "snapshot that is due and removes those its retention no longer\n"
     "keeps. Snapshots of btrfs shares need root.\n",
     "  --name N       create: the snapshot's name\n"
     "  --desc TEXT    create, set: its description\n"
     "  --hide         create, set: hide it from the web users\n"
     "  --show         set: show it again\n"
     "  --keep         set: the share's schedule never removes it\n"
     "  --no-keep      set: the schedule may remove it again\n"
     "  --all          list: the hidden snapshots too\n"
     "  --json         list: a JSON array of {\"name\",\"created\",\"hide\",\"desc\",\n"
     "                 \"scheduled\",\"keep\",\"by\"}\n"
     "  --names        list: the names alone, one a line (hidden ones too)\n"
     "  --now TIME     auto: as if at YYYY-MM-DDTHH:MM:SS (local; Z: UTC)\n"
     "  --dry-run      auto: print what it would take and remove, change nothing\n"},
    {"user", "  orva user passwd NAME\n",
     "Reads one password line from stdin (without echo on a terminal),\n"
     "refuses an empty one, and stores its yescrypt hash as the configured\n"
     "user's password_hash. A running daemon takes it once it reloads.\n",
     ""},
    {"config",
     "  orva config check\n"
     "  orva config shares\n",
     "check reads the configuration as the daemon would and prints each\n"
     "problem as FILE: PLACE: WHAT, then each warning (what is legal but\n"
     "dangerous) as FILE: PLACE: warning: WHAT, or \"ok\" when there is\n"
     "neither. Its status is 0 when the daemon would start on the file\n"
     "(warnings or not) and 1 when it would not.\n"
     "shares prints the configured shares' names, one a line.\n",
     ""},
    {"samba", "  orva samba SHARE\n",
     "Prints the smb.conf section that offers SHARE to Windows, its snapshots\n"
     "as Explorer's \"Previous Versions\": every snapshot the web page shows,\n"
     "hidden ones never, from the view orva keeps in samba_dir (brought up to\n"
     "date now, and by every change of a snapshot). Each line says what it\n"
     "does; each snapshot the view cannot show is a warning on stderr.\n"
     "Samba applies its own access rules, not orva.json's.\n",
     ""},
    {"serve", "  orva serve\n",
     "The daemon, in the foreground: HTTP (or HTTPS) on the configured\n"
     "address, a master, its workers and the front. SIGTERM or SIGINT stops\n"
     "it, SIGHUP reads the configuration again. It refuses to start on a\n"
     "configuration without shares or users, saying what to add.\n",
     ""},
    {"demo", "  orva demo [--port N]\n",
     "The daemon on 127.0.0.1, for anyone, on a throwaway share with a month\n"
     "of snapshots; prints the address and a login. Ctrl-C stops it and\n"
     "removes the share. It makes its own configuration, so it takes no\n"
     "--config.\n",
     "  --port N       listen on port N (default: a free one)\n"},
    {"help", "  orva help [COMMAND]\n",
     "Prints the list of commands, or one command's usage (as COMMAND --help\n"
     "does).\n",
     ""},
};

// Walks the table in order and returns the first row with that name, or null when there is none.
// The pointer leads into the constant table, so it stays valid and nobody frees it.
const CommandHelp* Find(const std::string& name) {
    for (const CommandHelp& command : kCommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

}  // namespace

// Takes only the synopses from the table; details and options are left to CommandUsage.
std::string Usage() {
    std::string text = "usage: orva COMMAND [ARGUMENTS]\n\n";
    for (const CommandHelp& command : kCommands) text += command.synopsis;
    // The std::string in front makes each + join text. The exit statuses are spelled out here, not
    // taken from the kExit constants, so a change to those has to be repeated in this text.
    text += std::string("\n") +
            "Every command takes --config FILE (default: " + kDefaultConfigPath +
            ") anywhere after\n"
            "its name, and --help. \"orva help COMMAND\" tells more; so does orva(1).\n"
            "orva --version prints the version.\n"
            "\n"
            "Exit status: 0 done, 1 the operation failed, 2 bad usage or "
            "configuration,\n"
            "3 the host identity could not be restored after a request.\n";
    return text;
}

// Joins synopsis, details and options with a blank line between them, then adds the options that
// commands share.
std::string CommandUsage(const std::string& name) {
    const CommandHelp* command = Find(name);
    // The empty string is the signal for an unknown word: "orva help" tests for it and answers
    // with a usage error.
    if (command == nullptr) return "";
    std::string text = std::string("usage:\n") + command->synopsis + "\n" + command->details +
                       "\n" + command->options;
    // "demo" refuses another configuration than its own, and "help" reads none, so neither lists
    // the option.
    if (name != "help" && name != "demo") {
        text += std::string("  --config FILE  the configuration (default ") + kDefaultConfigPath +
                ")\n";
    }
    // Added for every command, so the options part is never empty: for "help", whose own options
    // are "", this is its one line. The padding puts the description after 17 characters, in line
    // with the table's options.
    text += "  --help         this text\n";
    return text;
}

// Carries no newline; the caller adds it.
std::string VersionLine() { return std::string("orva ") + ORVA_VERSION; }

// Looks at whole words only, so "--help=x" does not count.
bool AsksForHelp(const std::vector<std::string>& words) {
    // Without a "--" this is words.end() and the whole list is searched. For {"list", "--",
    // "--help"} it points at the second word, so only "list" is searched and the answer is false.
    const auto end = std::find(words.begin(), words.end(), "--");
    // A failed search returns the end of the range it was given, so the result is compared with
    // this end; against words.end(), a list holding "--" would seem to ask for help every time.
    return std::find(words.begin(), end, "--help") != end;
}

}  // namespace orva::cli
