#include "platform/cloexec.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvinex::platform {

using cloexec_detail::ErrorCode;
using cloexec_detail::tcp;

namespace {
ErrorCode lastError() { return ErrorCode(errno, boost::asio::error::get_system_category()); }
}  // namespace

int socketCloexec(const tcp& protocol) { return ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol()); }

ErrorCode lastSocketError() { return lastError(); }

ErrorCode listenCloexec(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    ErrorCode ec;
    if (acceptor.is_open()) acceptor.close(ec);
    const auto protocol = endpoint.protocol();
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return lastError();
    acceptor.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    return ec;
}

namespace cloexec_detail {

void closeDescriptor(int fd) { ::close(fd); }

void markCloexec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace cloexec_detail

}  // namespace orvinex::platform
