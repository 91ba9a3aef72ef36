/* The floor of the daemon's one-connection latency for `bench/run`: the
 * same four process wake-ups a request costs there, and nothing else. A
 * client sends a request over TCP on 127.0.0.1 to a front-like process,
 * which hands it over a Unix socket pair to a worker-like process, which
 * answers at once; the front passes the answer back to the client. No
 * process parses, looks up or logs anything: what is left is the kernel
 * waking each one in turn and moving the bytes.
 *
 *   pingpong --seconds S [--request-bytes R] [--answer-bytes A]
 *
 * R (300) and A (200) are the sizes of the request and the answer, to be
 * given those of the request timed beside it. The client times each
 * round trip from its send to the answer's last byte, for S seconds (at
 * most 10,000,000 of them), and prints "key value" lines: requests, p50_ms,
 * p99_ms, max_ms. Its two helpers die with it (PR_SET_PDEATHSIG) and are
 * reaped before it exits. Exits 0 when it ran, 1 when a call failed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MOST_REQUESTS 10000000L
#define MOST_BYTES 65536

static int fail(const char* what) {
    fprintf(stderr, "pingpong: %s: %s\n", what, strerror(errno));
    return 1;
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* Reads exactly `size` bytes; 0 at a clean end before the first. */
static int read_whole(int fd, char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t got = read(fd, buffer + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return done == 0 && got == 0 ? 0 : -1;
        done += (size_t)got;
    }
    return 1;
}

static int write_whole(int fd, const char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t put = write(fd, buffer + done, size - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return -1;
        done += (size_t)put;
    }
    return 1;
}

/* The worker: a job in, its answer out, until the front goes. */
static void worker(int channel, size_t request_bytes, size_t answer_bytes) {
    static char buffer[MOST_BYTES];
    memset(buffer, 'a', answer_bytes);
    while (read_whole(channel, buffer, request_bytes) == 1) {
        if (write_whole(channel, buffer, answer_bytes) != 1) break;
    }
    _exit(0);
}

/* The front: a request from the client to the worker, the answer back. */
static void front(int listener, int channel, size_t request_bytes, size_t answer_bytes) {
    static char buffer[MOST_BYTES];
    const int client = accept(listener, NULL, NULL);
    if (client < 0) _exit(1);
    const int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    while (read_whole(client, buffer, request_bytes) == 1) {
        if (write_whole(channel, buffer, request_bytes) != 1 ||
            read_whole(channel, buffer, answer_bytes) != 1 ||
            write_whole(client, buffer, answer_bytes) != 1) {
            break;
        }
    }
    _exit(0);
}

static int compare(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static long parse_count(const char* text, long most) {
    char* end = NULL;
    const long value = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < 1 || value > most) return -1;
    return value;
}

int main(int argc, char** argv) {
    long seconds = -1, request_bytes = 300, answer_bytes = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--seconds") == 0) seconds = parse_count(argv[i + 1], 3600);
        else if (strcmp(argv[i], "--request-bytes") == 0)
            request_bytes = parse_count(argv[i + 1], MOST_BYTES);
        else if (strcmp(argv[i], "--answer-bytes") == 0)
            answer_bytes = parse_count(argv[i + 1], MOST_BYTES);
        else seconds = -1, i = argc;
    }
    if (argc % 2 != 1 || seconds < 0 || request_bytes < 0 || answer_bytes < 0) {
        fprintf(stderr, "usage: pingpong --seconds S [--request-bytes R] [--answer-bytes A]\n");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, (struct sockaddr*)&address, &length) != 0) {
        return fail("listen on 127.0.0.1");
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail("socketpair");

    const pid_t parent = getpid();
    pid_t helpers[2];
    for (int i = 0; i < 2; ++i) {
        helpers[i] = fork();
        if (helpers[i] < 0) return fail("fork");
        if (helpers[i] == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            if (i == 0) {
                close(pair[0]);
                worker(pair[1], (size_t)request_bytes, (size_t)answer_bytes);
            }
            close(pair[1]);
            front(listener, pair[0], (size_t)request_bytes, (size_t)answer_bytes);
        }
    }
    close(pair[0]);
    close(pair[1]);
    close(listener);

    int status = 0;
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (client < 0 || connect(client, (struct sockaddr*)&address, sizeof address) != 0) {
        status = fail("connect");
    }
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    static char request[MOST_BYTES], answer[MOST_BYTES];
    memset(request, 'r', (size_t)request_bytes);
    size_t capacity = 1 << 16, count = 0;
    double* times = malloc(capacity * sizeof *times);
    if (times == NULL) status = fail("malloc");
    const double end = now() + (double)seconds;
    while (status == 0 && count < MOST_REQUESTS) {
        const double start = now();
        if (start >= end) break;
        if (write_whole(client, request, (size_t)request_bytes) != 1 ||
            read_whole(client, answer, (size_t)answer_bytes) != 1) {
            status = fail("round trip");
            break;
        }
        if (count == capacity) {
            capacity *= 2;
            double* grown = realloc(times, capacity * sizeof *times);
            if (grown == NULL) {
                status = fail("realloc");
                break;
            }
            times = grown;
        }
        times[count++] = (now() - start) * 1e3;
    }
    close(client);
    for (int i = 0; i < 2; ++i) {
        kill(helpers[i], SIGKILL);
        waitpid(helpers[i], NULL, 0);
    }
    if (status != 0 || count == 0) return 1;
    qsort(times, count, sizeof *times, compare);
    printf("requests %zu\np50_ms %.3f\np99_ms %.3f\nmax_ms %.3f\n", count, times[count / 2],
           times[(size_t)((double)count * 0.99)], times[count - 1]);
    free(times);
    return 0;
}
