#pragma once
// The global bot configuration ("config.json"): the active account's OneBot connection,
// the masters and global lists, request switches, remote panel, music API and brand words.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/connection.hpp"
#include "platform/time_zone.hpp"

namespace orvinex::core {

inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kDefaultMusicApi = "http://127.0.0.1:3300/api/v1";
// The avatar image service members' avatars are fetched from (notices and cards).
inline constexpr std::string_view kDefaultAvatarBase = "https://q1.qlogo.cn";
// Events waiting for the worker may hold this many bytes; beyond it the newest are dropped.
inline constexpr int64_t kDefaultEventQueueBytes = int64_t{64} << 20;
// Where the official bots reach the open platform, the hook centre and the public-address
// lookup; operators behind a proxy (and tests) point them elsewhere.
inline constexpr std::string_view kDefaultOffiApiBase = "https://api.sgroup.qq.com";
inline constexpr std::string_view kDefaultOffiTokenBase = "https://bots.qq.com";
inline constexpr std::string_view kDefaultOffiHookScheme = "https";
inline constexpr std::string_view kDefaultOffiPublicIpUrl = "https://api.ipify.org";
inline constexpr std::string_view kDefaultOffiListenHost = "0.0.0.0";
using platform::kDefaultTimeZone;
// Days an entry of the action record is kept ("action_days").
inline constexpr int64_t kDefaultActionDays = 90;

// The budgets of the action scheduler ("pace" in config.json). A value of 0 or less (or a
// missing key) keeps the default.
struct PaceConfig {
    int64_t recalls_per_second = 10;
    int64_t punish_interval_ms = 1500;   // mutes and kicks: one per interval
    int64_t punish_burst = 1;            // mutes and kicks at once after a quiet spell
    int64_t punish_per_day = 300;        // mutes and kicks in any 24 hours
    int64_t group_sends_per_second = 1;  // per group
    int64_t group_send_burst = 5;        // per group, sent at once after a quiet spell
    int64_t sends_per_window = 20;       // all groups together
    int64_t send_window_seconds = 10;
    int64_t shutdown_wait_ms = 3000;     // at exit, queued actions still go out this long
    // A mute (at least as long) or a kick of the same member taken this recently covers a
    // repeat (0: only one still on its way does).
    int64_t repeat_memory_seconds = 60;
    int64_t failures_to_pause = 3;       // failures in a row (same error, within a minute) that pause sends
};
OrderedJson toJson(const PaceConfig& p);
Result<PaceConfig> paceFromJson(const Json& j);

// The connection values (ws_url, access_token, masters, web_port, web_pass) come from the
// shared Connection; the file keeps its own key order around them.
struct Config : Connection {
    std::optional<std::vector<int64_t>> global_black;
    std::optional<std::vector<int64_t>> global_white;
    bool group_invite_agree = false;
    bool friend_add_agree = false;
    std::string music_api_url;
    std::string music_api_token;
    std::string music_sign;
    std::string music_sign_url;
    std::string brand{"Lumeris"};
    std::string bot_name{"雾橙"};
    int64_t event_queue_bytes = kDefaultEventQueueBytes;
    std::string offi_api_base{kDefaultOffiApiBase};
    std::string offi_token_base{kDefaultOffiTokenBase};
    std::string offi_hook_scheme{kDefaultOffiHookScheme};
    std::string offi_public_ip_url{kDefaultOffiPublicIpUrl};
    std::string offi_listen_host{kDefaultOffiListenHost};
    // Update server ("更新程序" fetches <update_base>/update/manifest.json); empty: none.
    std::string update_base;
    // Plain http:// for the update server and its downloads (a local test server only).
    bool update_allow_http = false;
    std::string avatar_base{kDefaultAvatarBase};
    // The zone of every time users see and rules use (an IANA name).
    std::string time_zone{kDefaultTimeZone};
    // The addresses of HTTPS reverse proxies in front of the remote panel, whose
    // "X-Forwarded-Proto: https" is believed (the session cookie is then Secure).
    std::vector<std::string> web_trusted_proxies;
    PaceConfig pace;
    // Entries of the action record older than this many days are dropped (0 or less: the default).
    int64_t action_days = kDefaultActionDays;

    bool isMaster(int64_t qq) const;
};

OrderedJson toJson(const Config& c);
// Reads a config record the way the file is read: unknown keys ignored, null keeps the
// default, a value of the wrong type is an error.
Result<Config> configFromJson(const Json& j);

// The connection settings as the remote panel sees them.
struct PanelConfig {
    std::string ws_url;
    std::string access_token;
    std::string masters;
    std::string web_port;
    std::string web_pass;
};
OrderedJson toJson(const PanelConfig& p);
PanelConfig panelConfigFromJson(const Json& j);

// The music settings as the desktop settings page sees them.
struct SettingsDTO {
    std::string music_api_url;
    std::string music_api_token;
    std::string music_sign_url;
    std::string music_sign;
};
OrderedJson toJson(const SettingsDTO& s);
SettingsDTO settingsFromJson(const Json& j);

// A member's avatar at the avatar service: base + "/g?b=qq&nk=<qq>&s=<size>" (size 100 or 640).
std::string avatarUrl(std::string_view base, int64_t qq, int size);

// Masters as decimal numbers joined by "、".
std::string joinMasters(const std::vector<int64_t>& masters);
// Decimal port, or empty when 0 or less.
std::string portText(int64_t port);
// A typed port: unparsable, negative or not below 65536 → 0.
int64_t parsePort(std::string_view text);

// The process's one Config, shared by the App and the Bot. Readers take a snapshot that
// never changes under them; writers replace the whole record.
class SharedConfig {
public:
    explicit SharedConfig(std::filesystem::path file);

    std::shared_ptr<const Config> get() const;
    void set(Config c);
    // Copies the record, lets fn change the copy, publishes it and returns it.
    template <typename Fn>
    Config update(Fn&& fn) {
        std::lock_guard lock(writeMu_);
        Config next = *get();
        fn(next);
        publish(next);
        return next;
    }
    // Writes the current record to the file (0600: it holds the token and the password),
    // after a change of a setting: it also lifts a block set by blockSaves. A write that
    // fails is tried again by retry.
    Result<> save();
    // The file could not be read at start-up: it is not written over until a setting changes.
    void blockSaves();
    bool savesBlocked() const;
    // Writes the record again when the last write failed (and no block stands); true when
    // nothing is left to write.
    bool retry();
    const std::filesystem::path& file() const { return file_; }

private:
    void publish(const Config& c);

    std::filesystem::path file_;
    mutable std::mutex mu_;
    std::mutex writeMu_;
    std::shared_ptr<const Config> current_;
    mutable std::mutex saveMu_;  // one write at a time; guards the two flags
    bool dirty_ = false;
    bool blocked_ = false;
};

// Writes a config record to a file.
Result<> saveConfigFile(const std::filesystem::path& file, const Config& c);

// The connection keys of the oldest files ("ws_addr", "token") as a config document held
// them. `found` is set when "ws_addr" is there, not empty, and both keys are text (or absent).
struct LegacyKeys {
    bool found = false;
    std::string ws_addr;
    std::string token;
};
LegacyKeys legacyKeysOf(const Json& doc);

// What loading saw besides the record: the old connection keys of the document as read
// (before the groups migration rewrites the file), for `migrateLegacyKeys`, and the outcome
// of that rewrite (success when there was none).
struct LoadNotes {
    LegacyKeys legacy;
    Result<> rewrite;
};

// Reads config.json with defaults and migrations. A missing file is created with the
// first-run values. Legacy "groups" records move into `dataDir` as group files and the file
// is written again without them; a failure of that write is in `notes`, not an error of
// the load.
Result<Config> loadConfig(const std::filesystem::path& file, const std::filesystem::path& dataDir,
                          LoadNotes* notes = nullptr);
// Renames the old connection keys ws_addr/token once: ws_url takes ws_addr, access_token
// takes token when it is empty, and the file is written without the old keys (through
// `cfg`, so a failed write is tried again). This form reads the keys from the file; a read
// or parse failure ends the step silently. The error is the failed write.
Result<> migrateLegacyKeys(const std::filesystem::path& file, SharedConfig& cfg);
// As above with the keys `loadConfig` saw (the file may have been rewritten since).
Result<> migrateLegacyKeys(const std::filesystem::path& file, SharedConfig& cfg, const LegacyKeys& legacy);

}  // namespace orvinex::core
