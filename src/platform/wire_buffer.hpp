#pragma once
// A stream layer under the WebSocket that saves system calls, for the platform layer's own
// sources only.
//
// Reading: the layer below is read in chunks of up to kReadAhead bytes, and the WebSocket's
// small reads (Beast reads at most 1,536 bytes at a time) are served from that chunk. Before
// each read from below, a hook runs: at that point every complete message received so far
// has been handed on.
//
// Writing: what is written synchronously is gathered in memory; flush() sends all of it in
// one write (so several frames, framed and masked by the WebSocket, leave in one system
// call). An asynchronous write (the WebSocket's own control frames: pongs, the close frame)
// joins the gathered bytes and completes once they have left. One write to the layer below
// is under way at a time, so no two writes ever mix their bytes.
//
// Used from one strand; every completion runs there.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "platform/stream_layer.hpp"

namespace orvinex::platform {

template <class Next>
class WireBuffer : public StreamLayer {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;
    using ErrorCode = boost::system::error_code;

    static constexpr std::size_t kReadAhead = 64 * 1024;
    // A send buffer that grew past this for a big message is given back afterwards.
    static constexpr std::size_t kKeepSendBuffer = 1024 * 1024;

    template <class... Args>
    explicit WireBuffer(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    // Runs before each read from the layer below (on the strand; it must not block).
    void onDrained(std::function<void()> hook) { drained_ = std::move(hook); }

    // ---- reading ----

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return boost::asio::async_initiate<Handler, void(ErrorCode, std::size_t)>(
            [this](auto h, const MutableBuffers& b) {
                if (held() > 0 || boost::asio::buffer_size(b) == 0) {
                    // Served from memory; the handler still runs later, never inside this call.
                    const std::size_t n = take(b);
                    auto ex = boost::asio::get_associated_executor(h, next_.get_executor());
                    boost::asio::post(ex, boost::beast::bind_front_handler(std::move(h), ErrorCode{}, n));
                    return;
                }
                if (drained_) drained_();
                // Not filled in: only the pages a read reaches count towards the memory in use.
                if (!ahead_) ahead_ = std::make_unique_for_overwrite<char[]>(kReadAhead);
                begin_ = end_ = 0;
                using Done = Filled<std::decay_t<decltype(h)>, MutableBuffers>;
                next_.async_read_some(boost::asio::buffer(ahead_.get(), kReadAhead),
                                      Done{{std::move(h), next_.get_executor()}, this, b});
            },
            handler, buffers);
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, ErrorCode& ec) {
        ec = {};
        if (held() > 0) return take(buffers);
        return next_.read_some(buffers, ec);
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        ErrorCode ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    // ---- writing ----

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        ErrorCode ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    // Gathers the bytes (never fails while the layer below has not failed).
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, ErrorCode& ec) {
        ec = failed_;
        if (ec) return 0;
        std::size_t n = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::const_buffer b = *it;
            gathered_.append(static_cast<const char*>(b.data()), b.size());
            n += b.size();
        }
        return n;
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return boost::asio::async_initiate<Handler, void(ErrorCode, std::size_t)>(
            [this](auto h, const ConstBuffers& b) {
                ErrorCode ec;
                const std::size_t n = write_some(b, ec);
                if (ec) {
                    auto ex = boost::asio::get_associated_executor(h, next_.get_executor());
                    boost::asio::post(ex, boost::beast::bind_front_handler(std::move(h), ec, std::size_t{0}));
                    return;
                }
                waiting_.emplace_back([h = std::move(h), n](ErrorCode e) mutable { h(e, e ? 0 : n); });
                startSend();
            },
            handler, buffers);
    }

    // Sends everything gathered so far; `done` gets the outcome once it has all left.
    void flush(std::move_only_function<void(ErrorCode)> done) {
        waiting_.push_back(std::move(done));
        startSend();
    }

private:
    using Waiter = std::move_only_function<void(ErrorCode)>;

    template <class Handler, class MutableBuffers>
    struct Filled : LayerHandler<Handler, typename Next::executor_type> {
        WireBuffer* wire;
        MutableBuffers buffers;

        void operator()(ErrorCode ec, std::size_t n) {
            wire->end_ = n;
            if (ec && n == 0) return this->handler(ec, 0);
            this->handler(ErrorCode{}, wire->take(buffers));
        }
    };

    std::size_t held() const { return end_ - begin_; }

    template <class MutableBuffers>
    std::size_t take(const MutableBuffers& buffers) {
        const std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(ahead_.get() + begin_, held()));
        begin_ += n;
        return n;
    }

    // Starts a write when someone waits for one (each waiter keeps its connection alive until
    // it is called).
    void startSend() {
        if (sending_ || waiting_.empty()) return;
        if (gathered_.empty()) {
            // Nothing to send (or the layer failed): the waiters learn it later, not inside this call.
            boost::asio::post(next_.get_executor(), [this, waiters = std::move(waiting_)]() mutable {
                for (auto& w : waiters) w(failed_);
            });
            waiting_.clear();
            return;
        }
        sending_ = true;
        std::swap(gathered_, inFlight_);
        std::swap(waiting_, inFlightWaiters_);
        boost::asio::async_write(next_, boost::asio::buffer(inFlight_), [this](ErrorCode ec, std::size_t) { sent(ec); });
    }

    void sent(ErrorCode ec) {
        sending_ = false;
        if (ec && !failed_) failed_ = ec;
        inFlight_.clear();
        if (inFlight_.capacity() > kKeepSendBuffer) std::string().swap(inFlight_);
        auto waiters = std::move(inFlightWaiters_);
        inFlightWaiters_.clear();
        for (auto& w : waiters) w(ec);
        if (failed_) {
            // Nothing gathered after a failed write will leave.
            gathered_.clear();
            auto rest = std::move(waiting_);
            waiting_.clear();
            for (auto& w : rest) w(failed_);
            return;
        }
        startSend();
    }

    Next next_;
    std::function<void()> drained_;
    // Read ahead: the bytes [begin_, end_) of ahead_ are not taken yet.
    std::unique_ptr<char[]> ahead_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    // Gathered bytes and who waits for them; the write under way and who waits for it.
    std::string gathered_;
    std::vector<Waiter> waiting_;
    std::string inFlight_;
    std::vector<Waiter> inFlightWaiters_;
    bool sending_ = false;
    ErrorCode failed_;
};

}  // namespace orvinex::platform
