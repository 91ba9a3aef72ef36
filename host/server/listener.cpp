/*
 * Turns a literal IP address and a port into a listening TCP socket, or into an invalid descriptor
 * and an error line. The text is tried as IPv4, then as IPv6, and the family that fits decides how
 * the socket is made and bound. No host name is looked up.
 */
#include "server/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace orva {

UniqueFd ListenOn(const std::string& host, int port, std::string& error) {
    sockaddr_storage address{};
    // Stays 0 when neither family can parse the host, which is how the failure is told below.
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
    }
    const std::string where = "cannot listen on " + host + ":" + std::to_string(port) + ": ";
    if (length == 0) {
        error = where + "not an IP address";
        return UniqueFd();
    }
    UniqueFd socket(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // SO_REUSEADDR only: SO_REUSEPORT would let another process of the
    // same user bind the port beside us.
    const int on = 1;
    // The first failing call stops the chain, so errno is still its own when the message is built.
    // SO_REUSEADDR must be set before bind to have an effect on it.
    if (!socket.valid() ||
        setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(socket.get(), SOMAXCONN) != 0) {
        error = where + std::strerror(errno);
        return UniqueFd();
    }
    return socket;
}

}  // namespace orva
