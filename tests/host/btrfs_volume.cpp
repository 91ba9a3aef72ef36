/*
 * Makes throwaway btrfs volumes for tests: an image file in a folder under /tmp, attached to a
 * loop device, formatted and mounted. Create and CrashCopy both build on MakeDirectory and then
 * AttachAndMount, differing in where the image comes from and whether it is formatted. Each step
 * records what it has made in the object, so the destructor can undo a half-built volume as well
 * as a finished one. Failures come back as a null pointer with a reason, so the caller can decide
 * whether to skip. Folders left by dead test processes are cleared before a new volume is made.
 */
#include "btrfs_volume.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace orva::testing {

namespace {

constexpr off_t kImageSize = 160 * 1024 * 1024;  // above mkfs.btrfs's minimum

// Runs a command without a shell; returns its exit status and stdout.
int Run(const std::vector<std::string>& argv, std::string& output) {
    int pipefd[2];
    // Close-on-exec keeps the pipe's own descriptors out of the command; the copy that dup2 puts
    // on standard output does not carry the flag and stays open.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        dup2(pipefd[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDERR_FILENO);
        std::vector<char*> args;
        // execvp wants non-const pointers but does not change the texts. They point into argv,
        // which lives until the exec.
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // The status a shell gives for a command it cannot find, so a missing tool looks like any
        // other failed command to the callers.
        _exit(127);
    }
    // The parent has to give up its write end, or the read below would never see the end of the
    // output.
    close(pipefd[1]);
    output.clear();
    char buffer[512];
    ssize_t n;
    // The output is drained before the wait; a child blocked on a full pipe would never exit.
    while ((n = read(pipefd[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A command ended by a signal has no exit status and counts as -1, the same as one that could
    // not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr char kVolumePrefix[] = "orva-btrfs-";

// What a volume's folder holds beside the image: the pid of the test
// process that made it.
std::string MakerFile(const std::string& directory) { return directory + "/maker"; }

// A test run killed outright (past ctest's time limit, say, by SIGKILL)
// cannot unmount and detach what it made: the next run that makes a
// volume does it, for every volume whose maker is gone. A volume whose
// maker still runs (another suite at the same time) is left alone.
void RemoveVolumesOfTheDead() {
    DIR* tmp = opendir("/tmp");
    if (tmp == nullptr) return;
    // Collected first and removed after closedir, so /tmp is not changed by this loop while it is
    // being listed.
    std::vector<std::string> dead;
    while (const dirent* entry = readdir(tmp)) {
        if (std::strncmp(entry->d_name, kVolumePrefix, sizeof kVolumePrefix - 1) != 0) continue;
        const std::string directory = std::string("/tmp/") + entry->d_name;
        FILE* maker = std::fopen(MakerFile(directory).c_str(), "re");
        // Without a readable pid nothing is known about the maker, who may just be setting the
        // folder up, so the folder stays.
        if (maker == nullptr) continue;
        long pid = 0;
        const bool read = std::fscanf(maker, "%ld", &pid) == 1;
        std::fclose(maker);
        // Signal 0 delivers nothing and only asks whether the process exists. ESRCH alone means it
        // is gone; a refusal for lack of rights means it is running.
        if (read && pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            dead.push_back(directory);
        }
    }
    closedir(tmp);
    for (const std::string& directory : dead) {
        std::string output;
        // Unmounted before the loop device is detached and the folder removed. The result is
        // ignored, since the dead run may not have got as far as mounting.
        umount2((directory + "/mnt").c_str(), MNT_DETACH);
        // "/dev/loop3: [2049]:12 (/tmp/orva-btrfs-.../volume.img)", a line each.
        Run({"losetup", "--associated", directory + "/volume.img"}, output);
        for (size_t at = 0; at < output.size();) {
            const size_t end = output.find('\n', at);
            const std::string line = output.substr(at, end - at);
            // The device name is what stands before the first colon: "/dev/loop3: [2049]..." gives
            // "/dev/loop3".
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string ignored;
                Run({"losetup", "--detach", line.substr(0, colon)}, ignored);
            }
            if (end == std::string::npos) break;
            at = end + 1;
        }
        // If the unmount did not work, --one-file-system keeps rm from descending into the mounted
        // volume.
        Run({"rm", "-rf", "--one-file-system", directory}, output);
    }
}

}  // namespace

// Nothing but the exact value "1" counts; an unset variable or any other text means btrfs is
// optional.
bool BtrfsRequired() {
    const char* required = std::getenv("ORVA_REQUIRE_BTRFS");
    return required != nullptr && std::string(required) == "1";
}

std::unique_ptr<BtrfsVolume> BtrfsVolume::Create(std::string& reason) {
    if (geteuid() != 0) {
        reason = "not running as root (a loop device and a mount need it)";
        return nullptr;
    }
    RemoveVolumesOfTheDead();
    std::unique_ptr<BtrfsVolume> volume = MakeDirectory(reason);
    if (!volume) return nullptr;
    const std::string image = volume->image();
    const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // ftruncate sets the size without writing data, so the image takes up disk space only as the
    // filesystem fills it.
    if (fd < 0 || ftruncate(fd, kImageSize) != 0) {
        reason = "cannot create the image file: " + std::string(std::strerror(errno));
        // Closed after the reason is built, because close may change errno.
        if (fd >= 0) close(fd);
        return nullptr;
    }
    close(fd);
    if (!volume->AttachAndMount(true, reason)) return nullptr;
    return volume;
}

// Copies the image without unmounting or syncing this volume first, so the copy holds what had
// reached the image by then, as a disk would after a crash.
std::unique_ptr<BtrfsVolume> BtrfsVolume::CrashCopy(std::string& reason) const {
    std::unique_ptr<BtrfsVolume> copy = MakeDirectory(reason);
    if (!copy) return nullptr;
    std::string output;
    if (Run({"cp", "--sparse=always", image(), copy->image()}, output) != 0) {
        reason = "cannot copy the image";
        return nullptr;
    }
    // Not formatted: the copy must mount with the filesystem it brought along, which includes the
    // recovery btrfs does on mounting.
    if (!copy->AttachAndMount(false, reason)) return nullptr;
    return copy;
}

std::unique_ptr<BtrfsVolume> BtrfsVolume::MakeDirectory(std::string& reason) {
    std::unique_ptr<BtrfsVolume> volume(new BtrfsVolume);
    char temp[] = "/tmp/orva-btrfs-XXXXXX";
    if (mkdtemp(temp) == nullptr) {
        reason = std::string("mkdtemp: ") + std::strerror(errno);
        return nullptr;
    }
    // Recorded as soon as the folder exists, so that dropping the object on a later failure
    // removes it.
    volume->directory_ = temp;
    // Test users walk from "/" to the shares on the volume.
    chmod(temp, 0755);
    // "x" refuses a file that already exists and "e" closes it on exec. The pid written here is
    // what RemoveVolumesOfTheDead reads to tell whether the folder is still in use.
    if (FILE* maker = std::fopen(MakerFile(temp).c_str(), "wxe")) {
        std::fprintf(maker, "%ld\n", static_cast<long>(getpid()));
        std::fclose(maker);
    }
    return volume;
}

std::string BtrfsVolume::image() const { return directory_ + "/volume.img"; }

bool BtrfsVolume::AttachAndMount(bool format, std::string& reason) {
    std::string output;
    if (Run({"losetup", "--find", "--show", image()}, output) != 0 || output.empty()) {
        reason =
            "losetup cannot attach a loop device (no loop support, or "
            "losetup missing)";
        return false;
    }
    // losetup prints the device it chose with a line break, which must go before the name is used.
    // From here on the destructor detaches it.
    loopDevice_ = output.substr(0, output.find('\n'));
    if (format && Run({"mkfs.btrfs", "-q", "-f", loopDevice_}, output) != 0) {
        reason = "mkfs.btrfs failed or is missing (Debian package btrfs-progs)";
        return false;
    }
    mountPoint_ = directory_ + "/mnt";
    if (mkdir(mountPoint_.c_str(), 0755) != 0 ||
        mount(loopDevice_.c_str(), mountPoint_.c_str(), "btrfs", 0, nullptr) != 0) {
        reason = "cannot mount the btrfs volume: " + std::string(std::strerror(errno));
        return false;
    }
    // Set only after mount succeeded, so the destructor does not unmount a volume that was never
    // mounted.
    mounted_ = true;
    // A fresh root directory gets a mode that lets test users pass; a copy keeps the mode stored
    // in its image.
    if (format) chmod(mountPoint_.c_str(), 0755);
    return true;
}

// Undoes the steps in reverse: unmount, detach, remove. Each is skipped if its step was not
// reached, and MNT_DETACH takes the mount away even while something on it is still open.
BtrfsVolume::~BtrfsVolume() {
    std::string output;
    if (mounted_) umount2(mountPoint_.c_str(), MNT_DETACH);
    if (!loopDevice_.empty()) Run({"losetup", "--detach", loopDevice_}, output);
    if (!directory_.empty()) Run({"rm", "-rf", "--one-file-system", directory_}, output);
}

// The kernel creates a subvolume by name inside an open parent directory, so the path is split at
// its last slash: "/a/b/c" gives parent "/a/b" and name "c". The path needs a slash with a parent
// before it.
bool BtrfsVolume::CreateSubvolume(const std::string& path, std::string& error) {
    const size_t slash = path.rfind('/');
    const std::string parent = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    const int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = "open " + parent + ": " + std::strerror(errno);
        return false;
    }
    struct btrfs_ioctl_vol_args args;
    // Zeroed first, since strncpy adds no terminator to a name that fills the limit; the field is
    // one byte longer than that limit.
    std::memset(&args, 0, sizeof args);
    std::strncpy(args.name, name.c_str(), BTRFS_PATH_NAME_MAX);
    const bool ok = ioctl(fd, BTRFS_IOC_SUBVOL_CREATE, &args) == 0;
    // The message is built before close, which could overwrite errno.
    if (!ok) error = "create subvolume " + path + ": " + std::strerror(errno);
    close(fd);
    return ok;
}

}  // namespace orva::testing
