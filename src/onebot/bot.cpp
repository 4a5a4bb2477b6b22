#include "onebot/bot.hpp"

#include <algorithm>
#include <charconv>
#include <future>

#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "core/log.hpp"
#include "onebot/api_frames.hpp"

namespace orvinex::onebot {

using core::logErr;
using core::logLine;

OrderedJson toJson(const WsResult& r) { return OrderedJson{{"success", r.success}, {"message", r.message}}; }

OrderedJson toJson(const WsState& s) {
    return OrderedJson{
        {"connected", s.connected}, {"text", s.text}, {"detail", s.detail}, {"online_secs", s.online_secs}};
}

// The work of one connection: its completion signal and its event queue, bounded in bytes.
// Frames are copied into blocks of 64 KiB, each holding many frames: the I/O thread allocates
// once per block, not per frame; a few emptied blocks are kept for reuse.
struct Bot::Connection {
    explicit Connection(std::size_t capacityBytes) : capacity(capacityBytes) {}

    static constexpr std::size_t kBlockBytes = 64 * 1024 - 64;  // stays below the allocator's mmap threshold
    static constexpr std::size_t kSpareBlocks = 16;

    struct Block {
        std::string bytes;  // its capacity is reserved up front and never exceeded
        std::vector<std::pair<uint32_t, uint32_t>> frames;  // offset and size in `bytes`

        std::size_t room() const { return bytes.capacity() - bytes.size(); }
        std::string_view frame(std::pair<uint32_t, uint32_t> at) const { return {bytes.data() + at.first, at.second}; }
    };

    // Offers a frame without waiting; false when it does not fit.
    bool offer(std::string_view frame) {
        bool wake = false;
        {
            std::lock_guard lock(mu);
            if (done || bytes + frame.size() > capacity) return false;
            bytes += frame.size();
            wake = sleeping;
            if (queue.empty() || queue.back().room() < frame.size()) queue.push_back(newBlock(frame.size()));
            Block& block = queue.back();
            block.frames.emplace_back(static_cast<uint32_t>(block.bytes.size()), static_cast<uint32_t>(frame.size()));
            block.bytes.append(frame);
        }
        if (wake) cv.notify_one();
        return true;
    }
    // Waits for frames and takes all of them; false once the connection is done.
    bool takeAll(std::deque<Block>& out) {
        std::unique_lock lock(mu);
        sleeping = true;
        cv.wait(lock, [&] { return done || !queue.empty(); });
        sleeping = false;
        if (done) return false;
        out.swap(queue);
        bytes = 0;
        return true;
    }
    // Hands the worker's finished blocks back for reuse (a few of the usual size).
    void recycle(std::deque<Block>& used) {
        std::lock_guard lock(mu);
        for (auto& block : used) {
            if (spare.size() >= kSpareBlocks || block.bytes.capacity() != kBlockBytes) continue;
            block.bytes.clear();
            block.frames.clear();
            spare.push_back(std::move(block));
        }
        used.clear();
    }
    // A block for a frame of `size` bytes (under the lock): a spare one where there is one.
    Block newBlock(std::size_t size) {
        if (size <= kBlockBytes && !spare.empty()) {
            Block block = std::move(spare.back());
            spare.pop_back();
            return block;
        }
        Block block;
        block.bytes.reserve(std::max(kBlockBytes, size));
        block.frames.reserve(256);
        return block;
    }
    bool finished() const { return ended.load(std::memory_order_relaxed); }
    void finish() {
        ended.store(true);
        {
            std::lock_guard lock(mu);
            done = true;
            queue.clear();
            spare.clear();
            bytes = 0;
        }
        cv.notify_all();
    }

    const std::size_t capacity;
    bool sleeping = false;  // the worker waits on cv: only then does a new frame wake it
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Block> queue;
    std::vector<Block> spare;
    std::size_t bytes = 0;
    bool done = false;
    std::atomic<bool> ended{false};  // done, readable without the lock between frames
    std::shared_ptr<platform::WsConnection> ws;
    // Set when the link closes this connection on purpose (disconnect, stop).
    std::atomic<bool> closeRequested{false};
};

Bot::Bot(core::SharedConfig& cfg, core::GroupStore& groups, BotOptions options)
    : cfg_(cfg),
      groups_(groups),
      opts_(std::move(options)),
      startAt_(opts_.clock->now()),
      scope_("onebot", *opts_.clock),
      completions_(scope_, "API 回调") {
    sweeper_ = scope_.every(opts_.callSweep, "API 超时检查", [this] { sweepCalls(); });
}

Bot::~Bot() { Stop(); }

void Bot::Stop() {
    DisconnectBot();
    close();
    scope_.Stop();
}

std::shared_ptr<platform::WsConnection> Bot::currentConn() const {
    std::lock_guard lock(writeMu_);
    return conn_;
}

std::size_t Bot::pendingCalls() const {
    std::lock_guard lock(pendingMu_);
    return pending_.size();
}

void Bot::setStateSink(std::function<void(const WsState&)> sink) {
    std::lock_guard lock(sinkMu_);
    stateSink_ = std::move(sink);
}

void Bot::setRoutes(EventRoutes routes) {
    std::lock_guard lock(wsMu_);
    routes_ = std::move(routes);
}

void Bot::notifyState(bool connected, const std::string& text, const std::string& detail) {
    // The operator disconnected while the dial was under way: close what just came up.
    if (connected && !wsActive_.load()) scope_.spawn("ws-close", [this] { close(); });
    std::function<void(const WsState&)> sink;
    {
        std::lock_guard lock(sinkMu_);
        sink = stateSink_;
    }
    if (sink) sink(WsState{connected, text, detail, 0});
}

Error Bot::Run(const std::shared_ptr<platform::StopSignal>& stop) {
    auto cfg = cfg_.get();
    platform::WsOptions options;
    if (!cfg->access_token.empty()) options.headers.emplace_back("Authorization", "Bearer " + cfg->access_token);
    options.handshakeTimeout = opts_.handshakeTimeout;
    options.idleTimeout = opts_.idleTimeout;
    logLine("[连接]", "正在连接 {}", maskUrlSecrets(cfg->ws_url));
    auto dialed = platform::wsDial(cfg->ws_url, options);
    if (!dialed) return Error(fmt::format("连接失败: {}", dialed.error()), dialed.error());

    const int64_t queueBytes = cfg->event_queue_bytes > 0 ? cfg->event_queue_bytes : core::kDefaultEventQueueBytes;
    auto c = std::make_shared<Connection>(static_cast<std::size_t>(queueBytes));
    c->ws = std::shared_ptr<platform::WsConnection>(std::move(*dialed));
    {
        std::lock_guard lock(writeMu_);
        if (stop && stop->stopped()) {
            c->ws->close();
            return Error("连接已取消（面板手动断开）");
        }
        conn_ = c->ws;
        current_ = c;
    }
    online_.store(true);
    onlineAt_.store(opts_.clock->unixSeconds());
    {
        std::lock_guard failLock(failMu_);
        lastFailure_.clear();
    }
    logLine("[连接]", "已连接到 NapCat");
    notifyState(true, "已连接", cfg->ws_url);

    scope_.spawn("identify", [this] { identify(); });
    if (routes_.online) scope_.spawn("link-up", routes_.online);
    scope_.thread("event-worker", [this, c] { serveEvents(c); });
    auto refresher = scope_.every(opts_.refreshInterval, "list-refresher", [this] { refreshLists(); }, true);
    std::weak_ptr<platform::WsConnection> weakWs = c->ws;
    auto keepAlive = std::make_shared<std::shared_ptr<platform::Loop>>();
    *keepAlive = scope_.every(opts_.pingInterval, "keep-alive", [weakWs, weakLoop = std::weak_ptr(keepAlive)] {
        auto ws = weakWs.lock();
        if (ws && ws->ping()) return;
        if (auto loop = weakLoop.lock(); loop && *loop) (*loop)->stop();
    });

    // Frames are classified on the I/O thread as they arrive; this thread waits for the end.
    auto ended = std::make_shared<std::promise<Error>>();
    auto endFuture = ended->get_future();
    c->ws->startReading([this](std::string_view frame) { handleRaw(frame); },
                        [ended](Error e) { ended->set_value(std::move(e)); });
    // A connection closed on purpose ends its reading within the close grace; should the
    // end not be reported, it is taken as ended a little later, so Stop never hangs.
    Error readErr("连接已关闭");
    int waitedAfterClose = 0;
    while (true) {
        if (endFuture.wait_for(500ms) == std::future_status::ready) {
            readErr = endFuture.get();
            break;
        }
        if (c->closeRequested.load() && ++waitedAfterClose > 8) break;
    }

    c->finish();
    // No answer can arrive any more on this connection: its callers fail now.
    std::vector<std::shared_ptr<Pending>> lost;
    {
        std::lock_guard lock(pendingMu_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            auto& slot = it->second;
            if (slot->conn != c->ws.get()) {
                ++it;
                continue;
            }
            if (slot->done) {
                lost.push_back(slot);
                it = pending_.erase(it);
                continue;
            }
            std::lock_guard slotLock(slot->mu);
            slot->connectionLost = true;
            slot->cv.notify_all();
            ++it;
        }
    }
    for (auto& slot : lost) complete(slot, fail("尚未连接"));
    refresher->stop();
    (*keepAlive)->stop();
    keepAlive->reset();
    {
        std::lock_guard lock(writeMu_);
        if (conn_ == c->ws) conn_.reset();
        if (current_ == c) current_.reset();
    }
    notifyState(false, "未连接", "");
    online_.store(false);
    c->ws->close();
    return Error(fmt::format("读取断开: {}", readErr), readErr);
}

namespace {

// While more events wait behind the one at hand (a burst), the calls the event worker
// issues wait here and go to the connection together (one hand-over, one wake-up of the
// I/O thread) every few events. The last event of a run sends what waits first and its own
// calls at once, so every call has left before the whole run counts as done.
struct WorkerWrites {
    const Bot* bot = nullptr;
    platform::WsConnection* ws = nullptr;
    bool gather = false;
    std::vector<platform::WsConnection::Post> posts;

    void flush() {
        if (!posts.empty()) ws->postAll(std::move(posts));
        posts.clear();
    }
};
thread_local WorkerWrites* workerWrites = nullptr;

constexpr std::size_t kEventsPerFlush = 64;

}  // namespace

void Bot::serveEvents(const std::shared_ptr<Connection>& c) {
    WorkerWrites writes{this, c->ws.get(), false, {}};
    workerWrites = &writes;
    struct Release {
        WorkerWrites& writes;
        ~Release() {
            writes.flush();
            workerWrites = nullptr;
        }
    } release{writes};

    std::deque<Connection::Block> batch;
    Event reused;
    while (c->takeAll(batch)) {
        std::size_t left = 0;
        for (const auto& block : batch) left += block.frames.size();
        std::size_t sinceFlush = 0;
        for (const auto& block : batch) {
            for (const auto& at : block.frames) {
                if (c->finished()) return;  // queued events of a broken connection are discarded
                writes.gather = --left > 0;
                if (!writes.gather) writes.flush();
                processEvent(block.frame(at), reused);
                if (++sinceFlush == kEventsPerFlush) {
                    writes.flush();
                    sinceFlush = 0;
                }
                ++eventsDone;
            }
        }
        c->recycle(batch);
    }
}

void Bot::close() {
    std::shared_ptr<platform::WsConnection> ws;
    {
        std::lock_guard lock(writeMu_);
        ws = std::move(conn_);
        conn_.reset();
        if (current_) current_->closeRequested.store(true);
    }
    if (ws) ws->close();
}

void Bot::handleRaw(std::string_view frame) {
    // A frame without the bytes "echo" or "meta_event" (quotes included) is neither an
    // answer to a call nor a heartbeat: it goes straight to the worker, which decodes it in
    // full (and drops what is not JSON). Only the other frames are scanned here.
    if (!mayAnswerOrBeat(frame)) {
        queueEvent(frame);
        return;
    }
    // Answers and heartbeats are few: they are parsed here, once.
    auto parsed = parsePeerJson(frame);
    if (!parsed) return;
    Json doc = std::move(*parsed);
    auto head = frameHead(doc);
    if (!head) return;
    const bool isEvent = !head->echoSeen && (head->postType == "message" || head->postType == "notice" ||
                                             head->postType == "request");
    if (head->selfId != 0) selfID_.store(head->selfId);

    if (head->echoSeen) {
        const std::string& key = head->echoKey;
        std::shared_ptr<Pending> waiter;
        {
            std::lock_guard lock(pendingMu_);
            auto it = pending_.find(key);
            if (it != pending_.end()) waiter = it->second;
        }
        if (!waiter) return;
        auto response = responseOf(doc);
        if (!response) return;
        if (waiter->done) {
            if (auto slot = takePending(key)) complete(std::move(slot), responseOutcome(std::move(*response)));
            return;
        }
        {
            std::lock_guard lock(waiter->mu);
            if (waiter->response) return;
            waiter->response = std::move(*response);
        }
        waiter->cv.notify_all();
        return;
    }

    if (isEvent) queueEvent(frame);
}

void Bot::queueEvent(std::string_view frame) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(writeMu_);
        c = current_;
    }
    if (!c || !c->offer(frame)) logErr("[事件]", "事件队列已满, 丢弃一条事件");
}

Result<Json> Bot::callAPIData(std::string_view action, const OrderedJson& params, milliseconds timeout) {
    // The worker's calls issued before this one go out before it.
    if (workerWrites != nullptr && workerWrites->bot == this) workerWrites->flush();
    auto ws = currentConn();
    if (!ws) return fail("尚未连接");
    const std::string echo = echoText(echoID_.fetch_add(1) + 1);
    auto slot = std::make_shared<Pending>();
    slot->conn = ws.get();
    {
        std::lock_guard lock(pendingMu_);
        pending_[echo] = slot;
    }
    struct Cleanup {
        Bot* bot;
        const std::string& echo;
        ~Cleanup() {
            std::lock_guard lock(bot->pendingMu_);
            bot->pending_.erase(echo);
        }
    } cleanup{this, echo};

    std::string text = requestText(action, echo, dumpCompact(params));

    if (auto w = ws->writeText(std::move(text)); !w) return wrap(w.error(), "发送失败: {}");

    std::unique_lock lock(slot->mu);
    if (!slot->cv.wait_for(lock, timeout, [&] { return slot->response.has_value() || slot->connectionLost; }))
        return fail("响应超时");
    if (!slot->response) return fail("尚未连接");
    return responseOutcome(std::move(*slot->response));
}

void Bot::complete(std::shared_ptr<Pending> slot, Result<Json> outcome) {
    completions_.post([slot = std::move(slot), outcome = std::move(outcome)]() mutable {
        auto done = std::move(slot->done);
        if (done) done(std::move(outcome));
    });
}

std::shared_ptr<Bot::Pending> Bot::takePending(const std::string& echo) {
    std::lock_guard lock(pendingMu_);
    auto it = pending_.find(echo);
    if (it == pending_.end()) return nullptr;
    auto slot = std::move(it->second);
    pending_.erase(it);
    return slot;
}

void Bot::callAsync(std::string_view action, const OrderedJson& params, milliseconds timeout, ApiDone done) {
    callAsyncWith(action, dumpCompact(params), timeout, std::move(done));
}

void Bot::callAsyncWith(std::string_view action, std::string_view paramsJson, milliseconds timeout, ApiDone done) {
    auto slot = std::make_shared<Pending>();
    slot->done = done ? std::move(done) : ApiDone([](Result<Json>) {});
    auto ws = currentConn();
    if (!ws) return complete(std::move(slot), fail("尚未连接"));
    const uint64_t id = echoID_.fetch_add(1) + 1;
    std::string echo = echoText(id);
    slot->conn = ws.get();
    slot->deadline = opts_.clock->now() + timeout;
    std::string text = requestText(action, echo, paramsJson);
    {
        std::lock_guard lock(pendingMu_);
        pending_.insert_or_assign(std::move(echo), std::move(slot));
    }
    // The number, not the text, is kept for a failed write: the callback then stays small
    // enough to be stored without an allocation.
    auto onWritten = [this, id](Result<> written) {
        if (written) return;
        if (auto lost = takePending(echoText(id))) complete(std::move(lost), wrap(written.error(), "发送失败: {}"));
    };
    if (workerWrites != nullptr && workerWrites->gather && workerWrites->bot == this && workerWrites->ws == ws.get())
        workerWrites->posts.push_back({std::move(text), std::move(onWritten)});
    else
        ws->post(std::move(text), std::move(onWritten));
}

void Bot::sweepCalls() {
    const auto now = opts_.clock->now();
    std::vector<std::shared_ptr<Pending>> expired;
    {
        std::lock_guard lock(pendingMu_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second->done && it->second->deadline <= now) {
                expired.push_back(std::move(it->second));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& slot : expired) complete(std::move(slot), fail("响应超时"));
}

void Bot::identify() {
    if (auto v = callAPIData("get_version_info", 6s)) {
        std::string name, version, protocol;
        (void)readField(*v, "app_name", name);
        (void)readField(*v, "app_version", version);
        (void)readField(*v, "protocol_version", protocol);
        if (!name.empty()) logLine("[连接]", "机器人端 {} {}（{}）", name, version, protocol);
    }
    if (auto l = callAPIData("get_login_info", 6s)) {
        std::string nickname;
        int64_t userId = 0;
        (void)readField(*l, "nickname", nickname);
        (void)readField(*l, "user_id", userId);
        if (!nickname.empty()) logLine("[连接]", "登录账号 {}（{}）", nickname, userId);
        if (userId != 0 && selfID_.load() == 0) selfID_.store(userId);
        std::lock_guard lock(failMu_);
        selfNickname_ = nickname;
    }
}

std::string Bot::selfNickname() const {
    std::lock_guard lock(failMu_);
    return selfNickname_;
}

WsResult Bot::ConnectBot() {
    std::lock_guard lock(wsMu_);
    auto cfg = cfg_.get();
    if (trim(cfg->ws_url).empty()) return {false, "请先填写 WS 地址并保存配置"};
    if (wsActive_.load()) return {true, "已在连接中"};
    wsActive_.store(true);
    {
        std::lock_guard failLock(failMu_);
        lastFailure_.clear();
    }
    wsStop_ = std::make_shared<platform::StopSignal>();
    if (!scope_.thread("reconnect", [this, stop = wsStop_] { reconnectLoop(stop); })) {
        wsActive_.store(false);
        return {false, "引擎正在关闭"};
    }
    return {true, "正在连接 " + maskUrlSecrets(cfg->ws_url)};
}

void Bot::reconnectLoop(std::shared_ptr<platform::StopSignal> stop) {
    while (true) {
        if (stop->stopped()) return;
        Error err = Run(stop);
        // Ended by the operator: news, not an error.
        if (!wsActive_.load() || stop->stopped()) {
            logLine("[连接]", "{}", maskUrlSecrets(err.message()));
            return;
        }
        logErr("[连接]", "{}", maskUrlSecrets(err.message()));
        {
            std::lock_guard lock(failMu_);
            lastFailure_ = maskUrlSecrets(err.message());
        }
        notifyState(false, std::string(kRetrying), maskUrlSecrets(err.message()));
        logLine("[连接]", "断开, 3 秒后重连");
        if (stop->waitFor(opts_.reconnectDelay)) return;
    }
}

WsResult Bot::DisconnectBot() {
    std::lock_guard lock(wsMu_);
    if (!wsActive_.load()) return {true, "当前未连接"};
    wsActive_.store(false);
    if (wsStop_) wsStop_->stop();
    close();
    logLine("[连接]", "已断开（面板手动断开）");
    return {true, "已断开连接"};
}

WsState Bot::GetWsState() const {
    if (!online_.load()) {
        if (!wsActive_.load()) return WsState{false, "未连接", "", 0};
        // Still trying: the reason of the last failure, or the address being dialled.
        std::lock_guard lock(failMu_);
        if (!lastFailure_.empty()) return WsState{false, std::string(kRetrying), lastFailure_, 0};
        return WsState{false, "正在连接", cfg_.get()->ws_url, 0};
    }
    return WsState{true, "已连接", cfg_.get()->ws_url, opts_.clock->unixSeconds() - onlineAt_.load()};
}

}  // namespace orvinex::onebot
