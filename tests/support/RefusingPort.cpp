/*
 * Binds a TCP socket to loopback port 0, so the kernel assigns a free port, and never calls
 * listen. Connections to that port are refused until the destructor closes the socket.
 */
#include "support/RefusingPort.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kmtest {

RefusingPort::RefusingPort() : fSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // EXPECT_EQ records a failure but lets construction continue.
    EXPECT_EQ(::bind(fSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(fSocket, reinterpret_cast<sockaddr*>(&address), &length), 0);
    fPort = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
    ::close(fSocket);
}

}  // namespace kmtest
