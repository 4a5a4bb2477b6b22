#pragma once
// The shared Asio I/O context, for the platform layer's own sources only.

#include <boost/asio/io_context.hpp>

namespace orvinex::platform {

// Threads that run the I/O context. With one, that thread is the implicit strand of every
// socket: a connection needs no strand of its own (whose handlers cost a reference count each).
inline constexpr int kIoThreads = 1;

boost::asio::io_context& ioContext();

}  // namespace orvinex::platform
