#include "server/pam_check.h"

#include <fcntl.h>
#include <poll.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "common/fd_io.h"
#include "common/wipe.h"
#include "server/children.h"

namespace orva {

namespace {

// More than a request's body may hold (the front refuses past 64 KiB).
constexpr size_t kMaxRequest = 256 * 1024;

// What a check's conversation and its delay function share.
struct Conversation {
    const char* password;
    // The delay after a failure PAM asks for (pam_unix's 2 s, give or take
    // its randomness), in microseconds; 0 when no module asked.
    unsigned delay = 0;
};

// PAM asks; every hidden prompt is answered with the one password there
// is (PAM then keeps it as PAM_AUTHTOK, which later modules of the stack
// take), messages are taken without answer, and a visible prompt (for a
// user name, a one-time code) fails the conversation: this login has
// nothing else to give.
int Converse(int count, const pam_message** messages, pam_response** answers, void* data) {
    const char* password = static_cast<const Conversation*>(data)->password;
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    auto* replies =
        static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (replies == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const int style = messages[i]->msg_style;
        if (style == PAM_ERROR_MSG || style == PAM_TEXT_INFO) continue;
        if (style == PAM_PROMPT_ECHO_OFF) replies[i].resp = strdup(password);
        if (replies[i].resp != nullptr) continue;
        for (int j = 0; j < i; ++j) {
            if (replies[j].resp == nullptr) continue;
            explicit_bzero(replies[j].resp, strlen(replies[j].resp));
            free(replies[j].resp);
        }
        free(replies);
        return style == PAM_PROMPT_ECHO_OFF ? PAM_BUF_ERR : PAM_CONV_ERR;
    }
    *answers = replies;
    return PAM_SUCCESS;
}

// PAM's PAM_FAIL_DELAY function, called at the end of pam_authenticate,
// whatever its outcome: the delay is kept, to be waited out after any
// refusal, not only after a wrong password as PAM would.
void KeepDelay(int, unsigned delay, void* data) { static_cast<Conversation*>(data)->delay = delay; }

// Waits `microseconds`, through interruptions.
void Wait(unsigned microseconds) {
    timespec left = {static_cast<time_t>(microseconds / 1000000),
                     static_cast<long>(microseconds % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Every refusal waits as long as a wrong password: an account that is
// expired, or whose password must first be changed, is refused by
// pam_acct_mgmt after a right password, and an answer that came sooner
// would tell that the password was right.
bool Authenticate(const std::string& service, const std::string& user, const char* password) {
    Conversation shared{password};
    const pam_conv conversation = {Converse, &shared};
    pam_handle_t* handle = nullptr;
    if (pam_start(service.c_str(), user.c_str(), &conversation, &handle) != PAM_SUCCESS) {
        return false;
    }
    constexpr int kFlags = PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK;
    void (*delay)(int, unsigned, void*) = KeepDelay;
    int result = pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(delay));
    if (result == PAM_SUCCESS) result = pam_authenticate(handle, kFlags);
    if (result == PAM_SUCCESS) result = pam_acct_mgmt(handle, kFlags);
    // A module may change the user it authenticated; the session would
    // then be another account's than the one it proved.
    const void* checked = nullptr;
    if (result == PAM_SUCCESS &&
        (pam_get_item(handle, PAM_USER, &checked) != PAM_SUCCESS || checked == nullptr ||
         user != static_cast<const char*>(checked))) {
        result = PAM_AUTH_ERR;
    }
    pam_end(handle, result);
    if (result != PAM_SUCCESS) Wait(shared.delay);
    return result == PAM_SUCCESS;
}

// This process's children now, as the kernel lists them (the process has
// one thread).
std::vector<pid_t> OwnChildren() {
    const std::string self = std::to_string(getpid());
    std::ifstream list("/proc/" + self + "/task/" + self + "/children");
    std::vector<pid_t> children;
    for (pid_t child = 0; list >> child;) children.push_back(child);
    return children;
}

// Kills and reaps every process below this one. As a subreaper it becomes
// the parent of each orphan below it, whatever session or group that
// orphan made, so that killing its children until it has none reaches
// them all: a killed process starts nothing more, and what it started
// comes up here to be killed next.
void EndDescendants() {
    for (;;) {
        for (const pid_t child : OwnChildren()) kill(child, SIGKILL);
        bool reaped = false;
        for (;;) {
            const pid_t got = waitpid(-1, nullptr, WNOHANG);
            if (got < 0 && errno == ECHILD) return;
            if (got <= 0) break;
            reaped = true;
        }
        // Killed children take a moment to become reapable.
        if (!reaped) {
            const timespec moment = {0, 1000000};
            nanosleep(&moment, nullptr);
        }
    }
}

// The check itself, in the subreaper's child: parses the request, asks
// PAM, and writes its one byte to `answer`.
void Check(std::string& request, int answer) {
    const size_t first = request.find('\0');
    const size_t second = first == std::string::npos ? first : request.find('\0', first + 1);
    bool accepted = false;
    // A password with a NUL in it is not the password PAM would see.
    if (second != std::string::npos && request.find('\0', second + 1) == std::string::npos) {
        accepted =
            Authenticate(request.substr(0, first), request.substr(first + 1, second - first - 1),
                         request.c_str() + second + 1);
    }
    Wipe(request);
    const char verdict = accepted ? '1' : '0';
    (void)!WriteAll(answer, &verdict, 1);
}

}  // namespace

PamVerdict CheckWithPam(const std::string& service, const std::string& user,
                        const std::string& password, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Children children;
    UniqueFd channel;
    std::string error;
    const pid_t pid = children.Spawn("pam", channel, error);
    if (pid < 0) return PamVerdict::Refused;
    // Made in place: a copy left behind by a growing string would not be
    // wiped.
    std::string request;
    request.reserve(service.size() + user.size() + password.size() + 2);
    request.append(service).append(1, '\0').append(user).append(1, '\0').append(password);
    // The socket's buffer holds the whole request: this does not wait for
    // the child.
    const bool sent = WriteAll(channel.get(), request) && shutdown(channel.get(), SHUT_WR) == 0;
    Wipe(request);
    char answer = 0;
    bool answered = false;
    bool late = false;
    while (sent) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            late = true;
            break;
        }
        pollfd ready = {channel.get(), POLLIN, 0};
        const int got = poll(&ready, 1, static_cast<int>(left.count()));
        if (got < 0 && errno == EINTR) continue;
        late = got == 0;
        answered = got > 0 && read(channel.get(), &answer, 1) == 1;
        break;
    }
    // Told to stop, it kills what the check started and ends; once it
    // answered, it has already done so.
    if (!answered) kill(pid, SIGTERM);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (late) return PamVerdict::TimedOut;
    return answered && answer == '1' ? PamVerdict::Accepted : PamVerdict::Refused;
}

int RunPamCheck(int fd) {
    // Every orphan of what PAM starts comes to this process, not to init.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 1;
    // The master's SIGTERM at its time limit, read with the answer.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &term, nullptr) != 0) return 1;
    const UniqueFd stop(signalfd(-1, &term, SFD_CLOEXEC));
    int pipe[2];
    if (!stop.valid() || pipe2(pipe, O_CLOEXEC) != 0) return 1;
    const UniqueFd answer(pipe[0]);
    UniqueFd answering(pipe[1]);
    // Room for any request at once, so that no copy of the password is
    // left behind by a growing string; read to its end (the master shuts
    // its side).
    std::string request;
    request.reserve(kMaxRequest);
    char buffer[4096];
    bool whole = false;
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            whole = got == 0;
            break;
        }
        if (request.size() + static_cast<size_t>(got) > kMaxRequest) break;
        request.append(buffer, static_cast<size_t>(got));
    }
    explicit_bzero(buffer, sizeof buffer);
    // PAM runs in a child, so that this process stays free to end it and
    // everything it started at the master's word.
    const pid_t keeper = getpid();
    const pid_t check = whole ? fork() : -1;
    if (check == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != keeper) _exit(1);
        // What PAM runs gets neither the master's channel nor a blocked
        // SIGTERM.
        close(fd);
        sigprocmask(SIG_UNBLOCK, &term, nullptr);
        Check(request, answering.get());
        _exit(0);
    }
    Wipe(request);
    answering.reset();
    char verdict = '0';
    bool answered = false;
    if (check > 0) {
        pollfd ready[2] = {{answer.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
        while (poll(ready, 2, -1) < 0 && errno == EINTR) {
        }
        answered = (ready[0].revents & POLLIN) != 0 && read(answer.get(), &verdict, 1) == 1;
    }
    EndDescendants();
    if (!answered) return 1;
    return WriteAll(fd, &verdict, 1) ? 0 : 1;
}

}  // namespace orva
