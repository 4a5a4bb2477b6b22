#pragma once
// Sockets that are close-on-exec from their first moment. Asio opens and accepts without
// the flag, so a process started meanwhile (the window's web helpers, the program that
// replaces us after an update) would inherit them and keep a port taken after we close it.

#include <memory>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

namespace orvinex::platform {

namespace cloexec_detail {
using tcp = boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// Sets FD_CLOEXEC on a descriptor.
void markCloexec(int fd);
void closeDescriptor(int fd);
}  // namespace cloexec_detail

// A new socket descriptor for `protocol` with the flag set, or -1 (errno tells why).
int socketCloexec(const boost::asio::ip::tcp& protocol);
boost::system::error_code lastSocketError();

// Opens `socket` (of any executor) for `protocol` with the flag set, closing what it held
// before.
template <class Socket>
boost::system::error_code openCloexec(Socket& socket, const boost::asio::ip::tcp& protocol) {
    boost::system::error_code ec;
    if (socket.is_open()) socket.close(ec);
    const int fd = socketCloexec(protocol);
    if (fd < 0) return lastSocketError();
    socket.assign(protocol, fd, ec);
    if (ec) cloexec_detail::closeDescriptor(fd);
    return ec;
}

// Opens `acceptor` for the endpoint's protocol with the flag set, with address reuse,
// binds it and listens.
boost::system::error_code listenCloexec(boost::asio::ip::tcp::acceptor& acceptor,
                                        const boost::asio::ip::tcp::endpoint& endpoint);

// Accepts the next connection (Asio's own accept, which keeps no reference to the acceptor
// once it completes) and marks the new socket close-on-exec before the handler sees it:
// handler(error_code, tcp::socket). The listener itself is close-on-exec from its start
// (listenCloexec); a connection accepted in the same instant as a fork elsewhere could
// still be inherited, but no port can be held that way.
template <class Executor, class Handler>
void asyncAcceptCloexec(boost::asio::ip::tcp::acceptor& acceptor, Executor ex, Handler handler) {
    using namespace cloexec_detail;
    acceptor.async_accept(ex, [handler = std::move(handler)](ErrorCode ec, tcp::socket socket) mutable {
        if (!ec) markCloexec(socket.native_handle());
        handler(ec, std::move(socket));
    });
}

// Connects `socket` to the first of `results` that answers, each attempt on a fresh
// close-on-exec socket: handler(error_code). Closing the socket meanwhile ends it with
// operation_aborted, as Asio's own range connect does.
template <class Socket, class Handler>
void asyncConnectCloexec(Socket& socket,
                         boost::asio::ip::tcp::resolver::results_type results, Handler handler) {
    using namespace cloexec_detail;
    struct Loop : std::enable_shared_from_this<Loop> {
        Socket& socket;
        tcp::resolver::results_type results;
        tcp::resolver::results_type::const_iterator it;
        Handler handler;
        Loop(Socket& s, tcp::resolver::results_type r, Handler h)
            : socket(s), results(std::move(r)), it(results.begin()), handler(std::move(h)) {}
        void next(ErrorCode last) {
            while (it != results.end()) {
                auto endpoint = (it++)->endpoint();
                if (auto ec = openCloexec(socket, endpoint.protocol())) {
                    last = ec;
                    continue;
                }
                socket.async_connect(endpoint, [self = this->shared_from_this()](ErrorCode ec) {
                    if (!ec) return self->handler(ec);
                    if (ec == boost::asio::error::operation_aborted || !self->socket.is_open())
                        return self->handler(boost::asio::error::operation_aborted);
                    self->next(ec);
                });
                return;
            }
            handler(last ? last : ErrorCode(boost::asio::error::not_found));
        }
    };
    auto loop = std::make_shared<Loop>(socket, std::move(results), std::move(handler));
    loop->next({});
}

}  // namespace orvinex::platform
