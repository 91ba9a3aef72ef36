// The throwaway world `orva demo` serves: a fresh folder (mkdtemp) holding
// one `directory` share, "demo", whose files change between five snapshots
// taken over the last month (one of them hidden), and whose folder
// projects/ had a bad day since the last; the state directory; and
// a configuration with one user, "demo", whose uid and gid are the
// caller's (for root, who may be no web user, those of "nobody", who then
// owns the share but for its "#snapshot", which stays root's) and whose
// password is drawn at random. That user is the share's administrator
// too (the Administration view), and the share has a daily schedule that
// nothing runs: the view shows it as never run. Nothing in it needs root. The folder is removed, whole, when the DemoTree goes away.
#pragma once

#include <sys/types.h>

#include <string>

namespace orva {

constexpr const char kDemoUser[] = "demo";
constexpr const char kDemoShare[] = "demo";
// A file of the share that changed between the snapshots; in the live
// share too, so that its history lists every visible snapshot that has it.
constexpr const char kDemoChangedFile[] = "/demo/notes.txt";

// A folder that had a bad day an hour ago, after the last snapshot: its
// files rewritten as NAME.locked, the originals gone, a note in every
// folder, one file deleted. Its changes since that snapshot, and a roll
// back to it, are the page's to show.
constexpr const char kDemoBadDayFolder[] = "/demo/projects";
constexpr const char kDemoBadDayNote[] = "HOW-TO-GET-YOUR-FILES-BACK.txt";

class DemoTree {
public:
    DemoTree() = default;
    // Removes the folder, but only in the process that built it: a forked
    // child that unwinds must not take the tree from its parent.
    ~DemoTree();
    DemoTree(const DemoTree&) = delete;
    DemoTree& operator=(const DemoTree&) = delete;

    // Builds the tree. `modulesDir`: where the daemon finds its modules;
    // `listen`: the daemon's address ("127.0.0.1:0" for any free port).
    // False, with `error` set, when any step fails; what was made is still
    // removed by the destructor.
    bool Build(const std::string& modulesDir, const std::string& listen, std::string& error);

    const std::string& Root() const { return root_; }
    const std::string& ConfigPath() const { return configPath_; }
    const std::string& SharePath() const { return sharePath_; }
    // A place for a client's cookies inside the tree (removed with it).
    std::string CookieJar() const { return root_ + "/cookies.txt"; }
    // The demo user's password, in the clear: the demo prints it, since
    // showing the login of a throwaway account is the demo's point.
    const std::string& Password() const { return password_; }

private:
    pid_t builder_ = 0;
    std::string root_;
    std::string configPath_;
    std::string sharePath_;
    std::string password_;
};

}  // namespace orva
