#include "server/pam_check.h"

#include <poll.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "server/children.h"

namespace orva {

namespace {

// More than a request's body may hold (the front refuses past 64 KiB).
constexpr size_t kMaxRequest = 256 * 1024;

void Wipe(std::string& secret) { explicit_bzero(secret.data(), secret.size()); }

// PAM asks; every hidden prompt is answered with the one password there
// is (PAM then keeps it as PAM_AUTHTOK, which later modules of the stack
// take), messages are taken without answer, and a visible prompt (for a
// user name, a one-time code) fails the conversation: this login has
// nothing else to give.
int Converse(int count, const pam_message** messages, pam_response** answers, void* data) {
    const char* password = static_cast<const char*>(data);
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

bool Authenticate(const std::string& service, const std::string& user, const char* password) {
    const pam_conv conversation = {Converse, const_cast<char*>(password)};
    pam_handle_t* handle = nullptr;
    if (pam_start(service.c_str(), user.c_str(), &conversation, &handle) != PAM_SUCCESS) {
        return false;
    }
    constexpr int kFlags = PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK;
    int result = pam_authenticate(handle, kFlags);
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
    return result == PAM_SUCCESS;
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
    // The child does the same first thing: whichever comes first, the
    // group exists before PAM can start anything in it.
    setpgid(pid, pid);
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
    if (!answered) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    }
    // Killed, or about to exit once it answered; a killed child's group
    // may linger a moment, but nothing of it can answer any more.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (late) return PamVerdict::TimedOut;
    return answered && answer == '1' ? PamVerdict::Accepted : PamVerdict::Refused;
}

int RunPamCheck(int fd) {
    setpgid(0, 0);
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
    const size_t first = request.find('\0');
    const size_t second = first == std::string::npos ? first : request.find('\0', first + 1);
    bool accepted = false;
    // A password with a NUL in it is not the password PAM would see.
    if (whole && second != std::string::npos &&
        request.find('\0', second + 1) == std::string::npos) {
        accepted =
            Authenticate(request.substr(0, first), request.substr(first + 1, second - first - 1),
                         request.c_str() + second + 1);
    }
    Wipe(request);
    const char answer = accepted ? '1' : '0';
    return WriteAll(fd, &answer, 1) ? 0 : 1;
}

}  // namespace orva
