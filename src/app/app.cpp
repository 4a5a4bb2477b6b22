#include "app/app.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/strings.hpp"
#include "base/url.hpp"
#include "core/brand.hpp"
#include "core/group_store.hpp"
#include "engage/music.hpp"
#include "engage/qa.hpp"
#include "engage/sched.hpp"
#include "engage/summon.hpp"
#include "group/engine.hpp"
#include "group/pipeline.hpp"
#include "group/registry.hpp"
#include "group/word_commands.hpp"
#include "core/pending_file.hpp"
#include "moderation/action_cmds.hpp"
#include "moderation/catch_up.hpp"
#include "moderation/curfew.hpp"
#include "moderation/lurkers.hpp"
#include "moderation/content_checks.hpp"
#include "moderation/sound_words.hpp"
#include "core/write_retry.hpp"
#include "app/file_checks.hpp"
#include "app/operations.hpp"
#include "moderation/audit.hpp"
#include "engage/checkin.hpp"
#include "engage/chime.hpp"
#include "engage/context.hpp"
#include "engage/rankings.hpp"
#include "engage/reply_mode.hpp"
#include "moderation/basic_commands.hpp"
#include "moderation/bw_lists.hpp"
#include "moderation/cards.hpp"
#include "moderation/notices.hpp"
#include "moderation/permissions.hpp"
#include "moderation/qr_check.hpp"
#include "moderation/flood.hpp"
#include "moderation/raid.hpp"
#include "moderation/sandbox.hpp"
#include "moderation/strikes.hpp"
#include "moderation/recall.hpp"
#include "moderation/targets.hpp"
#include "moderation/verify.hpp"
#include "moderation/web_addresses.hpp"
#include "offi/offi_feature.hpp"
#include "platform/files.hpp"
#include "platform/runtime.hpp"
#include "update/self_update.hpp"

namespace orvinex::app {

namespace fs = std::filesystem;

App::App(AppOptions options)
    : opts_(std::move(options)),
      log_(800, *opts_.clock),
      offiLog_(800, *opts_.clock),
      cfg_(opts_.baseDir / std::string(kConfigFile)),
      dataDir_(std::string(kGroupDataDir)),
      stores_(opts_.baseDir),
      accounts_(AccountServiceOptions{opts_.baseDir, opts_.clock, opts_.renameRetryPause}, cfg_, wsMu_, stores_,
                accountHost()),
      settings_(cfg_, wsMu_, accounts_, [this] { scheduleWebRestart(opts_.webConfigRestartDelay); }),
      ops_(std::make_unique<core::OpTable>(operationTable(*this))),
      scope_("app", *opts_.clock) {
    webRestart = [this](int64_t port, const std::string& password) { restartWeb(port, password); };
}

AccountHost App::accountHost() {
    AccountHost host;
    host.stopLink = [this] {
        if (disconnectLink) disconnectLink();
    };
    host.setDataDir = [this](const fs::path& rel) { setDataDir(rel); };
    host.restartPanel = [this] { scheduleWebRestart(opts_.webRestartDelay); };
    host.accountSwitched = [this] {
        for (auto& f : features_) f->accountSwitched();
    };
    host.botLabel = [this]() -> std::string {
        if (!bot_ || !bot_->link().online() || bot_->link().selfID() == 0) return "";
        const std::string nick = bot_->link().selfNickname();
        return nick.empty() ? std::to_string(bot_->link().selfID()) : fmt::format("{}（{}）", nick, bot_->link().selfID());
    };
    return host;
}

void App::stopLink() {
    if (!bot_) return;
    bot_->link().DisconnectBot("切换账号");
    // The reader, the event worker and the calls of the closed connection all run in the
    // link's scope: once it is idle no handler is left writing into the stores.
    constexpr auto kBound = std::chrono::seconds(10);
    if (!bot_->scope().waitIdle(kBound))
        logErr("[连接]", "连接的任务未在 {} 秒内结束，继续切换账号", kBound.count());
}

App::~App() {
    shutdown();
    disconnectLogs(&log_, &offiLog_);
}

fs::path App::dataDir() const {
    std::lock_guard lock(dirMu_);
    return dataDir_;
}

void App::setDataDir(fs::path rel) {
    std::lock_guard lock(dirMu_);
    dataDir_ = std::move(rel);
}

void App::startup() {
    if (started_.exchange(true)) return;
    connectLogs(&log_, &offiLog_);
    if (!opts_.startNote.empty()) logLine("[系统]", "{}", opts_.startNote);
    platform::setExceptionReporter([](std::string_view task, std::string_view what) {
        logErr("[异常]", "{}: {}", task, what);
    });

    // Hand-written files with the token and the passwords may have been left readable by all.
    tightenSecretFile(cfg_.file());
    tightenSecretFile(path(std::string(kAccountsFile)));
    core::LoadNotes notes;
    auto loaded = loadConfig(cfg_.file(), path(dataDir()), &notes);
    if (loaded) {
        cfg_.set(std::move(*loaded));
        if (!notes.rewrite) logErr("[配置]", "保存失败: {}", notes.rewrite.error());
    } else {
        logErr("[配置]", "加载失败: {}", loaded.error());
        std::error_code ec;
        if (fs::exists(cfg_.file(), ec)) {
            // The operator's settings are in that file: nothing writes over it by itself.
            cfg_.blockSaves();
            reportDamaged(cfg_.file(), "[配置]", loaded.error().message(), "修改设置", *opts_.clock);
        }
        cfg_.set(Config{});
    }
    if (auto migrated = migrateLegacyKeys(cfg_.file(), cfg_, notes.legacy); !migrated)
        logErr("[配置]", "保存失败: {}", migrated.error());
    applyTimeZone(cfg_.get()->time_zone);

    // The first account of a first run takes the connection config.json holds.
    if (auto active = accounts_.load(cfg_.get()->connection(), dataDir())) {
        setDataDir(accountDataDir(*active));
        logLine("[配置]", "当前账号   「{}」（数据目录 {}）", *active, dataDir().string());
    }

    groups_ = std::make_shared<core::GroupStore>(path(dataDir()), opts_.storeFlushPeriod);
    if (auto r = groups_->load(); !r) logErr("[配置]", "读取群数据目录失败: {}", r.error());
    else checkWritable(path(dataDir()));
    groups_->Start();
    addStore(groups_);
    startCounterStores();
    writeRetry_ = std::make_shared<core::WriteRetry>(opts_.storeFlushPeriod, *opts_.clock);
    writeRetry_->add([this] { return cfg_.retry(); });
    writeRetry_->Start();
    addStore(writeRetry_);
    // The word matchers of the groups that detect words are built now, off the event path.
    scope_.spawn("word-matchers", [groups = groups_] {
        for (const auto& [key, gc] : groups->all())
            if (gc->script_on && gc->detect_on) gc->warmMatcher();
    });

    auto cfg = cfg_.get();
    logLine("[配置]", "服务地址   {}", maskUrlSecrets(cfg->ws_url));
    if (cfg->masters.empty())
        logLine("[配置]", "全局主人   未填写（只有主人能在群里开启雾橙：在账号设置或 accounts.json 的 masters 中填写）");
    else
        logLine("[配置]", "全局主人   {} 人", cfg->masters.size());
    logLine("[配置]", "群组配置   {} 个", groups_->count());

    bot_ = std::make_unique<onebot::Bot>(cfg_, *groups_, opts_.bot);
    bot_->link().setStateSink([this](const onebot::WsState& s) {
        if (engine_) engine_->linkStateChanged(s.connected);
        if (wsStateSink) wsStateSink(s);
    });
    disconnectLink = [this] { stopLink(); };
    wireEngine();

    logLine("[配置]",
            "全部功能就绪（词汇检测/发言统计/黑白名单/权限配置/提示系统/撤回系统/邀请统计/签到系统/定时系统/"
            "入群验证/名片系统/召唤系统/问答系统/针对系统/回复模式/基础指令/整点报时/主人专享/请求自动处理）");

    if (cfg->web_port > 0 && trim(cfg->web_pass).empty()) {
        givePanelPassword();
        cfg = cfg_.get();
    }
    if (cfg->web_port > 0 && !trim(cfg->web_pass).empty())
        if (auto r = webStart(cfg->web_port, trim(cfg->web_pass)); !r) logErr("[配置]", "远程访问启动失败: {}", r.error());
}

void App::givePanelPassword() {
    auto made = accounts_.givePanelPassword();
    if (!made) {
        logErr("[配置]", "生成远程面板密码失败: {}", made.error());
        return;
    }
    const std::string text = fmt::format(
        "远程面板还没有密码，已生成随机密码：{}\n（已写入 accounts.json；忘记时可用 orvinex --reset-password 重新生成）", *made);
    if (opts_.tellOperator) opts_.tellOperator(text);
    else std::fprintf(stderr, "%s\n", text.c_str());
    logLine("[配置]", "远程面板未设密码，已生成随机密码并写入 accounts.json（密码只显示在终端）");
}

void App::applyTimeZone(const std::string& name) {
    auto zone = platform::TimeZone::load(name);
    if (!zone) {
        logErr("[配置]", "时区 {} 无效（time_zone 应为 IANA 时区名，如 Asia/Shanghai），改用 {}", name,
               core::kDefaultTimeZone);
        zone = platform::TimeZone::defaultZone();
    }
    opts_.clock->setZone(*zone);
    logLine("[配置]", "时区       {}（{}，现在 {}）", (*zone)->name(),
            platform::utcOffsetText((*zone)->utcOffset(opts_.clock->now())),
            opts_.clock->formatDateTime(opts_.clock->now()));
}

void App::shutdown() {
    if (!started_.load() || stopped_.exchange(true)) return;
    scope_.Stop();
    webStop();
    for (auto it = features_.rbegin(); it != features_.rend(); ++it) (*it)->Stop();
    if (engine_) engine_->drainActions();  // while the link still carries them
    if (bot_) bot_->Stop();
    if (engine_) engine_->Stop();
    stores_.stop();
    stores_.flush();
}

// ---- engine ----

void App::startCounterStores() {
    engage::CounterStoreOptions o;
    o.clock = opts_.clock;
    o.flushPeriod = opts_.storeFlushPeriod;
    const fs::path dir = path(dataDir());
    engage_ = std::make_unique<engage::EngageContext>();
    engage_->stats = std::make_shared<engage::StatsStore>(dir, o);
    engage_->invites = std::make_shared<engage::InviteStore>(dir, o);
    engage_->checkins = std::make_shared<engage::CheckinStore>(dir, o);
    engage_->avatars = std::make_shared<engage::render::AvatarCache>(
        engage::render::AvatarOptions{[this] { return cfg_.get()->avatar_base; }});
    for (std::shared_ptr<ManagedStore> s : {std::shared_ptr<ManagedStore>(engage_->stats),
                                            std::shared_ptr<ManagedStore>(engage_->invites),
                                            std::shared_ptr<ManagedStore>(engage_->checkins)}) {
        s->Start();
        addStore(std::move(s));
    }
}

void App::wireEngine() {
    // The default word list: the data folder's own, else the one shipped beside the program or
    // in the package's share folder (/usr/lib/orvinex/orvinex finds /usr/share/orvinex).
    const std::filesystem::path exeDir = opts_.exe.empty() ? platform::exeDir() : opts_.exe.parent_path();
    group::setDefaultWordsFolders(
        {opts_.baseDir, exeDir, (exeDir / ".." / ".." / "share" / "orvinex").lexically_normal()});
    engine_ = std::make_unique<group::Engine>(*bot_, *groups_, cfg_);
    group::Engine& eng = *engine_;
    // The message path first: it claims the stages of its own.
    features_.push_back(std::make_unique<group::Pipeline>(eng));
    auto basic = std::make_unique<moderation::BasicCommands>(eng);
    auto buffer = basic->buffer();
    features_.push_back(std::move(basic));
    features_.push_back(std::make_unique<moderation::Permissions>(eng));
    features_.push_back(std::make_unique<moderation::Notices>(eng, buffer));
    moderation::QrCheckOptions qrOptions;
    qrOptions.referer = moderation::WebAddresses{}.openPlatformWeb;
    features_.push_back(std::make_unique<moderation::RecallDetection>(eng, qrOptions));
    moderation::ContentCheckOptions contentOptions;
    contentOptions.fetch = qrOptions;
    features_.push_back(std::make_unique<moderation::ContentChecks>(eng, contentOptions));
    features_.push_back(std::make_unique<moderation::SoundWords>(eng));
    offi::OffiOptions offiOptions = opts_.offi;
    offiOptions.clock = opts_.clock;
    offiOptions.endpoints = [this] {
        auto c = cfg_.get();
        return offi::OffiEndpoints{c->offi_api_base, c->offi_token_base, c->offi_hook_scheme, c->offi_public_ip_url,
                                   c->offi_listen_host};
    };
    // offi.json stays in the folder of the account active at start-up.
    auto relay = std::make_unique<offi::OffiRelay>(eng, path(dataDir()), std::move(offiOptions));
    features_.push_back(std::move(relay));
    features_.push_back(std::make_unique<moderation::BWLists>(eng));
    // Open verifications and parked join requests wait across restarts in the account folder.
    auto pending = std::make_shared<core::PendingFile>([groups = groups_] { return groups->dir().parent_path(); },
                                                       *opts_.clock);
    if (writeRetry_) writeRetry_->add([pending] { return pending->retry(); });
    features_.push_back(std::make_unique<moderation::Verification>(eng, pending));
    features_.push_back(std::make_unique<moderation::JoinAudit>(eng, pending));
    features_.push_back(std::make_unique<moderation::RaidGuard>(eng.parts(), pending));
    // Strikes in the account folder; floods and newcomers watched on the message path.
    auto strikes = std::make_unique<moderation::Strikes>(eng);
    if (writeRetry_) writeRetry_->add([s = strikes.get()] { return s->retry(); });
    features_.push_back(std::move(strikes));
    features_.push_back(std::make_unique<moderation::FloodGuard>(eng, buffer));
    features_.push_back(std::make_unique<moderation::Sandbox>(eng, pending));
    features_.push_back(std::make_unique<moderation::CatchUp>(eng, pending));
    features_.push_back(std::make_unique<moderation::Curfew>(eng, pending));
    features_.push_back(std::make_unique<moderation::LurkerCleanUp>(eng));
    features_.push_back(std::make_unique<moderation::CardRules>(eng));
    features_.push_back(std::make_unique<moderation::Targets>(eng));
    features_.push_back(std::make_unique<moderation::ActionCommands>(eng));
    features_.push_back(std::make_unique<engage::Rankings>(eng, *engage_));
    features_.push_back(std::make_unique<engage::Checkin>(eng, *engage_));
    features_.push_back(std::make_unique<engage::ReplyMode>(eng, *engage_));
    features_.push_back(std::make_unique<engage::Chime>(eng, *engage_, opts_.chime));
    // Q&A, timed and looping messages, summon and song requests.
    features_.push_back(std::make_unique<engage::Qa>(eng.parts()));
    features_.push_back(std::make_unique<engage::Scheduler>(eng.parts()));
    features_.push_back(std::make_unique<engage::Summon>(eng));
    features_.push_back(std::make_unique<engage::Music>(eng, opts_.music));
    update::UpdateHost updateHost;
    updateHost.exe = opts_.exe.empty() ? platform::exePath() : opts_.exe;
    updateHost.flushAllStores = [this] { stores_.flush(); };
    updateHost.handOver = opts_.handOver;
    features_.push_back(std::make_unique<update::SelfUpdate>(eng, std::move(updateHost)));
    std::erase_if(features_, [&](const auto& f) {
        return std::find(opts_.withoutFeatures.begin(), opts_.withoutFeatures.end(), f->name()) !=
               opts_.withoutFeatures.end();
    });
    offi_ = nullptr;
    for (auto& f : features_)
        if (auto* relay = dynamic_cast<offi::OffiRelay*>(f.get())) offi_ = &relay->mgr();
    for (const auto& make : opts_.extraFeatures) features_.push_back(make(eng));

    for (auto& f : features_) f->wire(eng.registry());
    if (auto frozen = eng.freeze(); !frozen) logErr("[配置]", "{}", frozen.error());
    for (auto& f : features_) f->Start();
}

// ---- configuration ----

void App::scheduleWebRestart(std::chrono::milliseconds delay) {
    if (!webRestart) return;
    // The restart applies the settings current when it runs, so two quick saves can never
    // leave the panel on the older ones.
    auto restart = webRestart;
    scope_.after(delay, "web-restart", [this, restart] {
        auto c = cfg_.get();
        restart(c->web_port, c->web_pass);
    });
}

}  // namespace orvinex::app
