#include "platform/cloexec.hpp"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace orvinex::platform {

using cloexec_detail::ErrorCode;
using cloexec_detail::tcp;

namespace {
ErrorCode lastError() { return ErrorCode(errno, boost::asio::error::get_system_category()); }
}  // namespace

ErrorCode openCloexec(tcp::socket& socket, const tcp& protocol) {
    ErrorCode ec;
    if (socket.is_open()) socket.close(ec);
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return lastError();
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return ec;
}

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
    if (!ec) acceptor.native_non_blocking(true, ec);
    return ec;
}

namespace cloexec_detail {

ErrorCode acceptOne(tcp::acceptor& acceptor, tcp::socket& socket) {
    for (;;) {
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            ErrorCode ec;
            socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
            if (ec) ::close(fd);
            return ec;
        }
        if (errno == EINTR) continue;
        // A connection that went away before we took it is not the listener's failure.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO)
            return boost::asio::error::would_block;
        return lastError();
    }
}

}  // namespace cloexec_detail

}  // namespace orvinex::platform
