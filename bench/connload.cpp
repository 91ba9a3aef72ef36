// connload: the daemon rows of bench/run that wrk cannot make: thousands of
// connections that hold still, and a thousand that crawl, each beside one
// ordinary client whose requests are timed. One process: the many
// connections are non-blocking sockets on one epoll loop, the timed client
// a plain blocking socket (on a thread of its own in the slow row, so that
// the loop's work never shows in its numbers).
//
//   connload idle --port P --request FILE --connections K
//                 [--probes M] [--settle-seconds S] [--watch PID]
//   connload slow --port P --request FILE --clients K --seconds S
//                 [--interval-ms I]
//
// FILE holds one whole HTTP/1.1 request, bytes as they go on the wire (the
// caller puts the session cookie in it). Everything goes to 127.0.0.1:P.
//
// idle: opens K connections, at most 128 of them being set up at a time
//   (the listen queue is not flooded), sends FILE's request on each and
//   reads its answer, then leaves every one open and idle, a kept-alive
//   connection as a browser leaves it. Once all are idle it waits S
//   seconds (2), then M times (20), 50 ms apart, a new client connects,
//   sends the request and reads the answer, timed from connect to its
//   last byte. Right after the probes, while the K connections are still
//   open, it reads VmRSS and VmHWM of PID from /proc (the front), then
//   counts the held connections the server has closed meanwhile.
// slow: K clients (0: the timed one alone), started spread over the first
//   second, each sending the request line of a GET and then one header
//   line a second, never the blank line that ends the head; a client the
//   server cuts connects again at its next second. From 2 s in, for S seconds, one ordinary client
//   sends FILE's request every I ms (10; the next right away when one took
//   longer), on one kept-alive connection that it opens again when the
//   server ends it, and each request is timed from its first byte (from
//   connect, when it had to connect) to the answer's last.
//
// Every loop is bounded in time, and in count by its time: the opening
// phase ends after 30 s whatever is left, a slow client acts once a second,
// the timed client at most once per I ms, and each socket read or write
// of the timed clients gives up after 5 s.
//
// Prints "key value" lines on stdout. Exits 0 when it ran, whatever it
// measured (the caller judges the numbers), 1 on bad usage or when it
// cannot get the descriptors it needs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kSetupWindow = 128;         // connections being opened at once
constexpr double kOpenLimitSeconds = 30;  // the idle row's opening phase, at most
constexpr double kIoTimeoutSeconds = 5;   // one read or write of a timed client
constexpr double kProbeGapSeconds = 0.05;
constexpr double kSlowWarmupSeconds = 2;  // every slow client is dripping by then
// Descriptors beyond the sockets: stdio, epoll, the timed client, slack.
constexpr rlim_t kSpareDescriptors = 64;

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void SleepFor(double seconds) {
    if (seconds <= 0) return;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

[[noreturn]] void Die(const std::string& message) {
    std::fprintf(stderr, "connload: %s\n", message.c_str());
    std::exit(1);
}

[[noreturn]] void Usage() {
    Die("usage: connload idle --port P --request FILE --connections K [--probes M] "
        "[--settle-seconds S] [--watch PID]\n"
        "   or: connload slow --port P --request FILE --clients K --seconds S [--interval-ms I]");
}

// Each socket and the timed client's one need a descriptor: the soft limit
// goes up to what is needed, and the hard one too when it is lower (which
// root may do).
void RaiseDescriptorLimit(rlim_t sockets) {
    const rlim_t needed = sockets + kSpareDescriptors;
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) Die("getrlimit: " + std::string(strerror(errno)));
    if (limit.rlim_cur >= needed) return;
    if (limit.rlim_max < needed) limit.rlim_max = needed;
    limit.rlim_cur = needed;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        Die("cannot raise RLIMIT_NOFILE to " + std::to_string(needed) + ": " + strerror(errno));
    }
}

sockaddr_in Loopback(int port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Starts a non-blocking connect; -1 when not even that works.
int StartConnect(const sockaddr_in& address) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

bool ConnectFailed(int fd) {
    int error = 0;
    socklen_t size = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0;
}

// A whole answer in `in`: its status, whether the server ends the
// connection after it. The front sends every body with a Content-Length.
bool WholeResponse(const std::string& in, int& status, bool& ends) {
    const size_t head = in.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    status = in.size() > 12 && in.compare(0, 5, "HTTP/") == 0 ? std::atoi(in.c_str() + 9) : 0;
    size_t length = 0;
    ends = false;
    size_t line = in.find("\r\n") + 2;
    while (line < head) {
        const size_t end = in.find("\r\n", line);
        const std::string field = in.substr(line, end - line);
        const size_t colon = field.find(':');
        if (colon != std::string::npos) {
            const std::string name = field.substr(0, colon);
            std::string value = field.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            if (strcasecmp(name.c_str(), "Content-Length") == 0) {
                length = std::strtoul(value.c_str(), nullptr, 10);
            }
            if (strcasecmp(name.c_str(), "Connection") == 0 &&
                strcasecmp(value.c_str(), "close") == 0) {
                ends = true;
            }
        }
        line = end + 2;
    }
    return in.size() >= head + 4 + length;
}

// Nearest-rank percentile of sorted samples, in ms.
double Percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.999999);
    rank = std::min(std::max<size_t>(rank, 1), sorted.size());
    return sorted[rank - 1] * 1e3;
}

// ---- the timed client: one blocking socket, every wait bounded ----

class TimedClient {
public:
    TimedClient(const sockaddr_in& address, const std::string& request)
        : address_(address), request_(request) {}
    ~TimedClient() { Drop(); }

    // One request; its time in seconds, or -1 when it failed (no answer
    // within the time limit, or one that is not 200).
    double Once() {
        const double start = Now();
        bool reused = fd_ >= 0;
        if (!reused && !Connect()) return -1;
        std::string in;
        int status = 0;
        bool ends = false;
        char chunk[16384];
        bool sent = SendAll();
        for (;;) {
            const ssize_t got = sent ? recv(fd_, chunk, sizeof chunk, 0) : -1;
            if (got <= 0) {
                // A kept-alive connection the server ended while it was idle
                // takes the request and then closes: once more, on a new one.
                if (!reused || !in.empty()) return Fail();
                reused = false;
                Drop();
                if (!Connect()) return Fail();
                sent = SendAll();
                continue;
            }
            in.append(chunk, static_cast<size_t>(got));
            if (WholeResponse(in, status, ends)) break;
        }
        const double took = Now() - start;
        if (ends) Drop();
        return status == 200 ? took : -1;
    }

private:
    bool Connect() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        timeval limit;
        limit.tv_sec = static_cast<time_t>(kIoTimeoutSeconds);
        limit.tv_usec = 0;
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // As a browser's requests go: each at once, not held for an ack.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
            Drop();
            return false;
        }
        return true;
    }
    bool SendAll() {
        size_t sent = 0;
        while (sent < request_.size()) {
            const ssize_t put =
                send(fd_, request_.data() + sent, request_.size() - sent, MSG_NOSIGNAL);
            if (put <= 0) return false;
            sent += static_cast<size_t>(put);
        }
        return true;
    }
    double Fail() {
        Drop();
        return -1;
    }
    void Drop() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    const sockaddr_in address_;
    const std::string& request_;
    int fd_ = -1;
};

// ---- idle: many kept-alive connections that send nothing more ----

struct Held {
    enum State { Connecting, Reading, Idle, Closed } state = Connecting;
    int fd = -1;
    std::string in;
};

// VmRSS and VmHWM of `pid` in KiB, 0 when it cannot be read.
void ReadMemory(long pid, long& rss, long& hwm) {
    rss = hwm = 0;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string key;
        long value = 0;
        fields >> key >> value;
        if (key == "VmRSS:") rss = value;
        if (key == "VmHWM:") hwm = value;
    }
}

int RunIdle(const sockaddr_in& address, const std::string& request, int connections, int probes,
            double settle, long watch) {
    RaiseDescriptorLimit(static_cast<rlim_t>(connections));
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) Die("epoll_create1: " + std::string(strerror(errno)));
    std::vector<Held> held(static_cast<size_t>(connections));
    int started = 0, settingUp = 0, idle = 0, failed = 0, non200 = 0;
    const auto finish = [&](Held& one, bool ok) {
        --settingUp;
        if (ok) {
            ++idle;
            one.state = Held::Idle;
            one.in.clear();
            one.in.shrink_to_fit();
            return;
        }
        ++failed;
        one.state = Held::Closed;
        close(one.fd);
    };
    const double openStart = Now();
    std::vector<epoll_event> events(256);
    while ((started < connections || settingUp > 0) && Now() - openStart < kOpenLimitSeconds) {
        while (started < connections && settingUp < kSetupWindow) {
            Held& one = held[static_cast<size_t>(started)];
            epoll_event wanted;
            wanted.events = EPOLLOUT;
            wanted.data.u32 = static_cast<uint32_t>(started);
            ++started;
            one.fd = StartConnect(address);
            if (one.fd < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, one.fd, &wanted) != 0) {
                if (one.fd >= 0) close(one.fd);
                one.state = Held::Closed;
                ++failed;
                continue;
            }
            ++settingUp;
        }
        const int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < ready; ++i) {
            Held& one = held[events[static_cast<size_t>(i)].data.u32];
            if (one.state == Held::Connecting) {
                // The request is a few hundred bytes: one send takes it whole
                // into an empty socket buffer.
                if (ConnectFailed(one.fd) ||
                    send(one.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(request.size())) {
                    finish(one, false);
                    continue;
                }
                one.state = Held::Reading;
                epoll_event wanted = events[static_cast<size_t>(i)];
                wanted.events = EPOLLIN | EPOLLRDHUP;
                epoll_ctl(epoll, EPOLL_CTL_MOD, one.fd, &wanted);
            } else if (one.state == Held::Reading) {
                char chunk[16384];
                const ssize_t got = recv(one.fd, chunk, sizeof chunk, 0);
                if (got <= 0) {
                    if (got < 0 && errno == EAGAIN) continue;
                    finish(one, false);
                    continue;
                }
                one.in.append(chunk, static_cast<size_t>(got));
                int status = 0;
                bool ends = false;
                if (!WholeResponse(one.in, status, ends)) continue;
                if (status != 200) ++non200;
                finish(one, !ends);
            }
        }
    }
    const double openSeconds = Now() - openStart;
    // Whatever was not set up in time is given up.
    for (Held& one : held) {
        if (one.state == Held::Connecting || one.state == Held::Reading) {
            close(one.fd);
            one.state = Held::Closed;
            ++failed;
        }
    }

    SleepFor(settle);
    std::vector<double> took;
    int probeErrors = 0;
    for (int i = 0; i < probes; ++i) {
        // A new client each time: the connection is part of what is timed.
        TimedClient fresh(address, request);
        const double seconds = fresh.Once();
        if (seconds < 0) {
            ++probeErrors;
        } else {
            took.push_back(seconds);
        }
        SleepFor(kProbeGapSeconds);
    }
    long rss = 0, hwm = 0;
    if (watch > 0) ReadMemory(watch, rss, hwm);

    // A held connection with anything to read now was closed by the server
    // (it sends nothing unasked).
    int closedByServer = 0;
    for (;;) {
        const int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 0);
        if (ready <= 0) break;
        for (int i = 0; i < ready; ++i) {
            Held& one = held[events[static_cast<size_t>(i)].data.u32];
            if (one.state != Held::Idle) continue;
            epoll_ctl(epoll, EPOLL_CTL_DEL, one.fd, nullptr);
            close(one.fd);
            one.state = Held::Closed;
            ++closedByServer;
        }
    }
    for (Held& one : held) {
        if (one.state == Held::Idle) close(one.fd);
    }
    close(epoll);

    std::sort(took.begin(), took.end());
    std::printf("connections %d\nidle %d\nfailed %d\nnon200 %d\nopen_seconds %.2f\n", connections,
                idle, failed, non200, openSeconds);
    std::printf("closed_by_server %d\nprobes %zu\nprobe_errors %d\n", closedByServer, took.size(),
                probeErrors);
    std::printf("probe_p50_ms %.3f\nprobe_max_ms %.3f\nrss_kib %ld\nhwm_kib %ld\n",
                Percentile(took, 50), Percentile(took, 100), rss, hwm);
    return 0;
}

// ---- slow: clients that crawl, beside one that is timed ----

struct Crawler {
    int fd = -1;
    bool connecting = false;
    double next = 0;  // when it acts again: connects, or sends a line
    unsigned lines = 0;
};

int RunSlow(const sockaddr_in& address, const std::string& request, int clients, double seconds,
            double interval) {
    RaiseDescriptorLimit(static_cast<rlim_t>(clients));
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) Die("epoll_create1: " + std::string(strerror(errno)));
    std::vector<Crawler> crawlers(static_cast<size_t>(clients));
    const double start = Now();
    for (size_t i = 0; i < crawlers.size(); ++i) {
        crawlers[i].next = start + static_cast<double>(i) / static_cast<double>(clients);
    }
    long connects = 0, connectFailures = 0, cuts = 0, answered = 0, lines = 0;
    const auto drop = [&](Crawler& one) {
        epoll_ctl(epoll, EPOLL_CTL_DEL, one.fd, nullptr);
        close(one.fd);
        one.fd = -1;
        one.connecting = false;
    };
    const auto sendLine = [&](Crawler& one) {
        char line[64];
        // The request line first, then a header line each time; never the
        // blank line that would end the head.
        const int size = one.lines == 0 ? std::snprintf(line, sizeof line, "GET /api HTTP/1.1\r\n")
                                        : std::snprintf(line, sizeof line, "X-Slow-%u: %u\r\n",
                                                        one.lines, one.lines);
        const ssize_t put = send(one.fd, line, static_cast<size_t>(size), MSG_NOSIGNAL);
        if (put < 0 && errno != EAGAIN) {
            ++cuts;
            return drop(one);
        }
        ++one.lines;
        ++lines;
    };

    // The timed client, from the warm-up on, on a thread of its own.
    std::vector<double> took;
    int errors = 0;
    std::atomic<bool> timedDone{false};
    std::thread timed([&] {
        SleepFor(start + kSlowWarmupSeconds - Now());
        TimedClient client(address, request);
        const double end = Now() + seconds;
        const size_t most = static_cast<size_t>(seconds / interval) + 1;
        double next = Now();
        while (Now() < end && took.size() + static_cast<size_t>(errors) < most) {
            SleepFor(next - Now());
            next += interval;
            const double one = client.Once();
            if (one < 0) {
                ++errors;
            } else {
                took.push_back(one);
            }
            next = std::max(next, Now());
        }
        timedDone = true;
    });

    std::vector<epoll_event> events(256);
    const double stop = start + kSlowWarmupSeconds + seconds + 1;
    while (!timedDone && Now() < stop) {
        const int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 5);
        const double now = Now();
        for (int i = 0; i < ready; ++i) {
            Crawler& one = crawlers[events[static_cast<size_t>(i)].data.u32];
            if (one.fd < 0) continue;
            if (one.connecting) {
                if (ConnectFailed(one.fd)) {
                    ++connectFailures;
                    drop(one);
                    continue;
                }
                one.connecting = false;
                epoll_event wanted = events[static_cast<size_t>(i)];
                wanted.events = EPOLLIN | EPOLLRDHUP;
                epoll_ctl(epoll, EPOLL_CTL_MOD, one.fd, &wanted);
                sendLine(one);
                one.next = now + 1;
                continue;
            }
            // Anything from the server: an answer (a refusal), or the cut.
            char chunk[4096];
            ssize_t got;
            while ((got = recv(one.fd, chunk, sizeof chunk, 0)) > 0) ++answered;
            if (got == 0 || (got < 0 && errno != EAGAIN)) {
                ++cuts;
                drop(one);
            }
        }
        for (size_t i = 0; i < crawlers.size(); ++i) {
            Crawler& one = crawlers[i];
            if (one.connecting || one.next > now) continue;
            one.next += 1;
            if (one.next < now) one.next = now + 1;
            if (one.fd >= 0) {
                sendLine(one);
                continue;
            }
            one.fd = StartConnect(address);
            epoll_event wanted;
            wanted.events = EPOLLOUT;
            wanted.data.u32 = static_cast<uint32_t>(i);
            if (one.fd < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, one.fd, &wanted) != 0) {
                if (one.fd >= 0) close(one.fd);
                one.fd = -1;
                ++connectFailures;
                continue;
            }
            one.connecting = true;
            one.lines = 0;
            ++connects;
        }
    }
    timed.join();
    long open = 0;
    for (Crawler& one : crawlers) {
        if (one.fd >= 0 && !one.connecting) ++open;
        if (one.fd >= 0) close(one.fd);
    }
    close(epoll);

    std::sort(took.begin(), took.end());
    std::printf("clients %d\nconnects %ld\nconnect_failures %ld\ncuts %ld\nslow_answers %ld\n",
                clients, connects, connectFailures, cuts, answered);
    std::printf("header_lines %ld\nopen_at_end %ld\nrequests %zu\nerrors %d\n", lines, open,
                took.size(), errors);
    std::printf("p50_ms %.3f\np99_ms %.3f\nmax_ms %.3f\n", Percentile(took, 50),
                Percentile(took, 99), Percentile(took, 100));
    return 0;
}

long Number(const char* text, long least, long most) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < least || value > most) Usage();
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) Usage();
    const std::string mode = argv[1];
    long port = 0, count = -1, probes = 20, settle = 2, watch = 0, seconds = 0, interval = 10;
    std::string requestFile;
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) Usage();
        const char* value = argv[++i];
        if (flag == "--port") {
            port = Number(value, 1, 65535);
        } else if (flag == "--request") {
            requestFile = value;
        } else if (flag == "--connections" && mode == "idle") {
            count = Number(value, 1, 1000000);
        } else if (flag == "--clients" && mode == "slow") {
            // None: the timed client alone, the baseline.
            count = Number(value, 0, 1000000);
        } else if (flag == "--probes" && mode == "idle") {
            probes = Number(value, 0, 10000);
        } else if (flag == "--settle-seconds" && mode == "idle") {
            settle = Number(value, 0, 50);
        } else if (flag == "--watch" && mode == "idle") {
            watch = Number(value, 1, 1L << 30);
        } else if (flag == "--seconds" && mode == "slow") {
            seconds = Number(value, 1, 3600);
        } else if (flag == "--interval-ms" && mode == "slow") {
            interval = Number(value, 1, 60000);
        } else {
            Usage();
        }
    }
    if (port == 0 || count < 0 || requestFile.empty()) Usage();
    if (mode == "slow" && seconds == 0) Usage();
    std::ifstream file(requestFile, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    const std::string request = bytes.str();
    if (!file || request.find("\r\n\r\n") == std::string::npos) {
        Die(requestFile + " does not hold a whole HTTP request");
    }
    const sockaddr_in address = Loopback(static_cast<int>(port));
    if (mode == "idle") {
        return RunIdle(address, request, static_cast<int>(count), static_cast<int>(probes),
                       static_cast<double>(settle), watch);
    }
    if (mode == "slow") {
        return RunSlow(address, request, static_cast<int>(count), static_cast<double>(seconds),
                       static_cast<double>(interval) / 1000.0);
    }
    Usage();
}
