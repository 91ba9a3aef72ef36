/* The whole-process floor for `bench/run`: the system calls a correct and
 * safe answer cannot do without, as one small process, and nothing else (no
 * loader, no configuration, no JSON library, no identity switch). `orva
 * call` is timed against it, so that what the host adds on top of the file
 * system's own cost shows as a ratio.
 *
 *   floor [-d] history SHARE_PATH RELATIVE_PATH
 *       readdir of SHARE_PATH/#snapshot; per entry one fstatat to confirm
 *       it is a snapshot, one openat2 with RESOLVE_BENEATH of the copy's
 *       root and one of the item below it (no link can take the probe out
 *       of that one copy: not into another snapshot, nor anywhere an
 *       absolute link points), fstat, ctime_r.
 *   floor [-d] list SHARE_PATH ATTRIBUTES_FILE
 *       readdir and the same check per entry, and one read of the stored
 *       attributes.
 *   floor [-d] desc SHARE_PATH NAME ATTRIBUTES_FILE
 *       one fstatat to confirm the snapshot, and one read of the stored
 *       attributes.
 *
 * -d: a `directory` share, where any directory in "#snapshot" counts;
 * otherwise a snapshot is a btrfs subvolume root (inode 256).
 *
 * It prints one line per entry it answers for, so that it pays for output
 * as `orva call` does, and exits 1 when a call it needs fails. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* The inode number of every btrfs subvolume's root directory. */
#define BTRFS_SUBVOLUME_ROOT_INODE 256

static int directory_share;

static int is_snapshot(const struct stat* st) {
    if (!S_ISDIR(st->st_mode)) return 0;
    return directory_share || st->st_ino == BTRFS_SUBVOLUME_ROOT_INODE;
}

static int fail(const char* what) {
    fprintf(stderr, "floor: %s: %s\n", what, strerror(errno));
    return 1;
}

static DIR* open_snapshots(const char* share) {
    char path[4096];
    if (snprintf(path, sizeof path, "%s/#snapshot", share) >= (int)sizeof path) {
        errno = ENAMETOOLONG;
        return NULL;
    }
    return opendir(path);
}

/* The next entry of `dir` that is a snapshot, by one fstatat (links not
 * followed); NULL at the end. */
static const struct dirent* next_snapshot(DIR* dir) {
    const struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        if (entry->d_name[0] == '.') continue;
        struct stat st;
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && is_snapshot(&st)) {
            return entry;
        }
    }
    return NULL;
}

/* The attributes come whole, in one buffer: a listing needs all of them. */
static int read_attributes(const char* file) {
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(file);
    struct stat st;
    if (fstat(fd, &st) != 0) return fail(file);
    char* buffer = malloc((size_t)st.st_size + 1);
    if (buffer == NULL) return fail("malloc");
    size_t done = 0;
    while (done < (size_t)st.st_size) {
        const ssize_t got = read(fd, buffer + done, (size_t)st.st_size - done);
        if (got < 0) return fail(file);
        if (got == 0) break;
        done += (size_t)got;
    }
    buffer[done] = '\0';
    close(fd);
    printf("%zu bytes of attributes\n", done);
    free(buffer);
    return 0;
}

static int history(const char* share, const char* relative) {
    DIR* dir = open_snapshots(share);
    if (dir == NULL) return fail("#snapshot");
    const int dirfd_ = dirfd(dir);
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const struct dirent* entry;
    while ((entry = next_snapshot(dir)) != NULL) {
        const long copy = syscall(SYS_openat2, dirfd_, entry->d_name, &how, sizeof how);
        if (copy < 0) continue;
        const long fd = syscall(SYS_openat2, (int)copy, relative, &how, sizeof how);
        close((int)copy);
        if (fd < 0) continue;
        struct stat st;
        const int ok = fstat((int)fd, &st) == 0;
        close((int)fd);
        if (!ok) continue;
        char text[26];
        if (ctime_r(&st.st_mtime, text) == NULL) continue;
        printf("%s %s", entry->d_name, text);
    }
    closedir(dir);
    return 0;
}

static int list(const char* share, const char* attributes) {
    DIR* dir = open_snapshots(share);
    if (dir == NULL) return fail("#snapshot");
    const struct dirent* entry;
    while ((entry = next_snapshot(dir)) != NULL) {
        printf("%s\n", entry->d_name);
    }
    closedir(dir);
    return read_attributes(attributes);
}

static int desc(const char* share, const char* name, const char* attributes) {
    char path[4096];
    if (snprintf(path, sizeof path, "%s/#snapshot/%s", share, name) >= (int)sizeof path) {
        errno = ENAMETOOLONG;
        return fail(name);
    }
    struct stat st;
    if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(path);
    if (!is_snapshot(&st)) {
        fprintf(stderr, "floor: %s is not a snapshot\n", path);
        return 1;
    }
    return read_attributes(attributes);
}

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "-d") == 0) {
        directory_share = 1;
        first = 2;
    }
    const int left = argc - first;
    const char* const* arg = (const char* const*)argv + first;
    if (left == 3 && strcmp(arg[0], "history") == 0) return history(arg[1], arg[2]);
    if (left == 3 && strcmp(arg[0], "list") == 0) return list(arg[1], arg[2]);
    if (left == 4 && strcmp(arg[0], "desc") == 0) return desc(arg[1], arg[2], arg[3]);
    fprintf(stderr,
            "usage: floor [-d] history SHARE_PATH RELATIVE_PATH\n"
            "       floor [-d] list SHARE_PATH ATTRIBUTES_FILE\n"
            "       floor [-d] desc SHARE_PATH NAME ATTRIBUTES_FILE\n");
    return 2;
}
