// Stops a process at a known step of its work, to be killed there: the
// first open(2) of a path that a test picks, held by a fanotify permission
// event left unanswered. Shared by the tests that kill a restore or a roll
// back half-way, and by those that keep a copy past a time limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace orva::testing {

// Stops the first process that opens a path `hold` picks on the file
// system of `mount`, inside that open(2) (a fanotify permission event left
// unanswered), and lets every other open through: a worker held at a
// known step of a restore or a copy (to be killed there, or kept past a
// time limit), however fast it would otherwise be. Lets everything through
// once released or destroyed.
class OpenGate {
public:
    OpenGate(const std::string& mount, std::function<bool(const std::string&)> hold)
        : hold_(std::move(hold)),
          fanotify_(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC)),
          wake_(eventfd(0, EFD_CLOEXEC)) {
        ok_ = fanotify_ >= 0 && wake_ >= 0 &&
              fanotify_mark(fanotify_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD,
                            mount.c_str()) == 0;
        if (ok_) thread_ = std::thread([this] { Run(); });
    }
    ~OpenGate() {
        stop_ = true;
        Wake();
        if (thread_.joinable()) thread_.join();
        if (held_ >= 0) Answer(held_);
        if (fanotify_ >= 0) close(fanotify_);
        if (wake_ >= 0) close(wake_);
    }
    bool ok() const { return ok_; }
    // The process held in its open, once there is one; 0 before.
    pid_t Held() const { return heldPid_.load(); }
    void Release() {
        release_ = true;
        Wake();
    }

private:
    void Wake() {
        const uint64_t one = 1;
        if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
    }
    void Answer(int fd) {
        fanotify_response response{fd, FAN_ALLOW};
        (void)!write(fanotify_, &response, sizeof response);
        close(fd);
    }
    void Run() {
        while (!stop_) {
            pollfd ready[] = {{fanotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (poll(ready, 2, -1) < 0) continue;
            if (ready[1].revents != 0) {
                uint64_t count = 0;
                (void)!read(wake_, &count, sizeof count);
                if (release_ && held_ >= 0) {
                    Answer(held_);
                    held_ = -1;
                }
            }
            if (ready[0].revents == 0) continue;
            alignas(fanotify_event_metadata) char buffer[4096];
            const ssize_t got = read(fanotify_, buffer, sizeof buffer);
            if (got <= 0) continue;
            size_t length = static_cast<size_t>(got);
            for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
                 FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
                if (event->fd < 0) continue;
                char path[PATH_MAX] = {};
                const std::string link = "/proc/self/fd/" + std::to_string(event->fd);
                const ssize_t size = readlink(link.c_str(), path, sizeof path - 1);
                if (!release_ && heldPid_ == 0 && size > 0 && hold_(std::string(path, size))) {
                    held_ = event->fd;
                    heldPid_ = event->pid;
                } else {
                    Answer(event->fd);
                }
            }
        }
    }

    std::function<bool(const std::string&)> hold_;
    int fanotify_;
    int wake_;
    bool ok_ = false;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> release_{false};
    std::atomic<pid_t> heldPid_{0};
    int held_ = -1;  // the thread's alone
};

}  // namespace orva::testing
