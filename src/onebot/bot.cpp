#include "onebot/bot.hpp"

#include "core/log.hpp"
#include "onebot/api_frames.hpp"
#include "onebot/event_lane.hpp"
#include "onebot/event_queue.hpp"
#include "onebot/write_batch.hpp"

namespace orvinex::onebot {

namespace {

LinkOptions linkOptions(const BotOptions& o) {
    LinkOptions l;
    l.reconnectDelay = o.reconnectDelay;
    l.pingInterval = o.pingInterval;
    l.idleTimeout = o.idleTimeout;
    l.handshakeTimeout = o.handshakeTimeout;
    return l;
}

// The worker flushes its batch at least this often within a run of events.
constexpr std::size_t kEventsPerFlush = 64;

}  // namespace

// One connection's share of the bot: its event queue, the worker's batch of outgoing
// frames, the masters as the I/O thread tells their messages apart, and the list refresher.
struct Bot::Session : LinkSession {
    Session(Bot& b, const std::shared_ptr<platform::WsConnection>& ws, std::size_t queueBytes,
            std::vector<int64_t> masterIds)
        : bot(b), queue(queueBytes), batch(std::make_shared<WriteBatch>(ws)), masters(std::move(masterIds)) {}

    void onMessage(std::string_view frame) override { bot.handleRaw(frame, *this); }
    // The frames of one read from the network were queued: the worker wakes once for all of
    // them, and the masters are read again for the next read's frames.
    void onIdle() override {
        queue.wake();
        auto cfg = bot.cfg_.get();
        if (cfg->masters != masters) masters = cfg->masters;
    }
    void onEnd() override {
        queue.finish();
        if (refresher) refresher->stop();
    }

    Bot& bot;
    EventQueue queue;
    std::shared_ptr<WriteBatch> batch;
    std::vector<int64_t> masters;  // the I/O thread's own
    std::shared_ptr<platform::Loop> refresher;
};

Bot::Bot(core::SharedConfig& cfg, core::GroupStore& groups, BotOptions options)
    : cfg_(cfg),
      groups_(groups),
      opts_(std::move(options)),
      startAt_(opts_.clock->now()),
      scope_("onebot", *opts_.clock),
      calls_(scope_, opts_.callSweep),
      link_(cfg_, scope_, calls_, linkOptions(opts_)),
      actions_(calls_, stats_) {
    link_.setSessionStart(
        [this](const std::shared_ptr<platform::WsConnection>& ws, const core::Config& c) { return startSession(ws, c); });
}

Bot::~Bot() { Stop(); }

void Bot::Stop() {
    link_.Stop();
    scope_.Stop();
}

void Bot::setRoutes(EventRoutes routes) { routes_ = std::move(routes); }

std::shared_ptr<LinkSession> Bot::startSession(const std::shared_ptr<platform::WsConnection>& ws,
                                               const core::Config& cfg) {
    const int64_t queueBytes = cfg.event_queue_bytes > 0 ? cfg.event_queue_bytes : core::kDefaultEventQueueBytes;
    auto s = std::make_shared<Session>(*this, ws, static_cast<std::size_t>(queueBytes), cfg.masters);
    if (routes_.online) scope_.spawn("link-up", routes_.online);
    scope_.thread("event-worker", [this, s] { serveEvents(*s); });
    s->refresher = scope_.every(opts_.refreshInterval, "list-refresher", [this] { actions_.refreshLists(); }, true);
    return s;
}

void Bot::serveEvents(Session& s) {
    calls_.setBatch(s.batch);
    struct Release {
        Session& s;
        Calls& calls;
        ~Release() {
            s.batch->release();
            calls.clearBatch(s.batch.get());
        }
    } release{s, calls_};

    Event reused;
    std::size_t sinceFlush = 0;
    s.queue.serve([&](std::string_view frame, std::size_t behind, Lane lane) {
        // While more events wait behind this one, the calls issued meanwhile wait in the
        // batch; the last event of a run sends what waits first and its own calls at once,
        // so every call has left before the whole run counts as done. What a first-lane
        // event (a manager's command) issued leaves right after it.
        if (behind == 0) s.batch->release();
        else if (!s.batch->holding()) s.batch->hold();
        processEvent(frame, reused);
        if (++sinceFlush == kEventsPerFlush || behind == 0 || lane == Lane::First) {
            s.batch->flush();
            sinceFlush = 0;
        }
        stats_.countEventDone();
    });
}

void Bot::handleRaw(std::string_view frame, Session& s) {
    // A frame without the bytes "echo" or "meta_event" (quotes included) is neither an
    // answer to a call nor a heartbeat: it goes straight to the worker, which decodes it in
    // full (and drops what is not JSON). Only the other frames are parsed here. The worker
    // is woken once the frames of this read are all queued (onIdle).
    if (!mayAnswerOrBeat(frame)) {
        s.queue.push(frame, eventLane(frame, s.masters), true);
        return;
    }
    // Answers and heartbeats are few: they are parsed here, once.
    auto parsed = parsePeerJson(frame);
    if (!parsed) return;
    Json doc = std::move(*parsed);
    auto head = frameHead(doc);
    if (!head) return;
    if (head->selfId != 0) link_.noteSelfId(head->selfId);
    if (head->echoSeen) {
        calls_.answer(head->echoKey, doc);
        return;
    }
    if (head->postType == "message" || head->postType == "notice" || head->postType == "request")
        s.queue.push(frame, eventLane(frame, s.masters), true);
}

}  // namespace orvinex::onebot
