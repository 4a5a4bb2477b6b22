#pragma once
// What the stream layers of the platform layer (under the WebSocket) share: tearing one down
// tears down the layer below it, and the handler of a layer's own operation below runs where
// the final handler would. For the platform layer's own sources only.

#include <concepts>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace orvinex::platform {

// The base of a layer that passes the WebSocket's teardown to the layer below (next_layer()).
struct StreamLayer {};

// The base of a layer's handler for its own operation on the layer below: it keeps the
// final handler and runs on that handler's executor (else on `fallback`, the layer's).
template <class Handler, class Executor>
struct LayerHandler {
    Handler handler;
    Executor fallback;

    using executor_type = boost::asio::associated_executor_t<Handler, Executor>;
    executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(handler, fallback); }
};

template <class Layer>
    requires std::derived_from<Layer, StreamLayer>
void teardown(boost::beast::role_type role, Layer& layer, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, layer.next_layer(), ec);
}

template <class Layer, class Handler>
    requires std::derived_from<Layer, StreamLayer>
void async_teardown(boost::beast::role_type role, Layer& layer, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, layer.next_layer(), std::forward<Handler>(handler));
}

}  // namespace orvinex::platform
