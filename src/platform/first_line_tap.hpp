#pragma once
// A stream layer that passes everything through and keeps a copy of the first line the peer
// sends (the status line of an HTTP answer, up to its line feed or 4096 bytes), until told to
// stop. The WebSocket client sits on it so that a refused or garbled upgrade answer can be
// reported as it was received. For the platform layer's own sources only.

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "platform/stream_layer.hpp"

namespace orvinex::platform {

template <class Next>
class FirstLineTap : public StreamLayer {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    static constexpr std::size_t kMaxLine = 4096;

    template <class... Args>
    explicit FirstLineTap(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    // The first line received so far, without its line end.
    std::string firstLine() const {
        std::string line = line_;
        if (auto lf = line.find('\n'); lf != std::string::npos) line.resize(lf);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    // From now on nothing is copied (the handshake is over).
    void stopTapping() noexcept { tapping_ = false; }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
            [this](auto h, const MutableBuffers& b) {
                if (!tapping_) return next_.async_read_some(b, std::move(h));
                using Done = Tapped<std::decay_t<decltype(h)>, MutableBuffers>;
                next_.async_read_some(b, Done{{std::move(h), next_.get_executor()}, this, b});
            },
            handler, buffers);
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return next_.async_write_some(buffers, std::forward<Handler>(handler));
    }

    // Synchronous forms, for completeness of the stream concept.
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        std::size_t n = next_.read_some(buffers, ec);
        keep(buffers, n);
        return n;
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        return next_.write_some(buffers, ec);
    }

private:
    template <class Handler, class MutableBuffers>
    struct Tapped : LayerHandler<Handler, typename Next::executor_type> {
        FirstLineTap* tap;
        MutableBuffers buffers;

        void operator()(boost::system::error_code ec, std::size_t n) {
            tap->keep(buffers, n);
            this->handler(ec, n);
        }
    };

    template <class MutableBuffers>
    void keep(const MutableBuffers& buffers, std::size_t n) {
        if (!tapping_ || line_.size() >= kMaxLine || line_.find('\n') != std::string::npos) return;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers) && n > 0;
             ++it) {
            boost::asio::const_buffer b = *it;
            const std::size_t take = std::min(n, b.size());
            line_.append(static_cast<const char*>(b.data()), std::min(take, kMaxLine - line_.size()));
            n -= take;
        }
    }

    Next next_;
    std::string line_;
    bool tapping_ = true;
};

}  // namespace orvinex::platform
