#pragma once
// The shared Asio I/O context, for the platform layer's own sources only.

#include <boost/asio/io_context.hpp>

namespace orvinex::platform {

boost::asio::io_context& ioContext();

}  // namespace orvinex::platform
