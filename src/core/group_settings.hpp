#pragma once
// The group settings' declarations (core/group_settings.def) and what comes from them: the
// group file's JSON form, the checked changes the panel and the window send (a partial
// object of the file's keys), copies between groups, and the bounds, usage lines and refusals
// the chat commands that set one key use. A key's bounds are written in its declaration only.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/group_cfg.hpp"

namespace orvinex::core {

// The longest duration a chat command sets (30 days).
inline constexpr int64_t kMaxDurationSeconds = 2'592'000;
// The shortest interval of a looping message.
inline constexpr int64_t kMinLoopSeconds = 10;
// The longest list a front-end may store in one key.
inline constexpr std::size_t kMaxGroupListEntries = 100'000;
// Pictures marked as ads in one group, at most.
inline constexpr std::size_t kMaxAdPictures = 100;

// What becomes of a number above the upper bound: refused, or stored as the bound.
enum class Above { Refuse, Clamp };

// How a chat command reads the number it sets: a whole number, or a duration whose bare
// number counts seconds or minutes (stored in seconds).
enum class NumberForm { Whole, Seconds, Minutes };

// The bounds of a number. A number below them is refused with the chat's usage line (or, for
// a key no chat command sets, "<label>需为 lo-hi<unit>"); above, with `tooHigh` when given.
struct Ints {
    int64_t lo = std::numeric_limits<int64_t>::min();
    int64_t hi = std::numeric_limits<int64_t>::max();
    Above above = Above::Refuse;
    std::string_view unit;
    std::string_view tooHigh;
};

// The texts a key may hold; `refusal` answers any other (else "<label>只能是 …").
struct Choice {
    std::vector<std::string_view> values;
    std::string_view refusal;
};

// A free text: at most `maxChars` characters (0: any length), and a further check that
// gives the refusal of a text it does not take (empty when fine).
struct Text {
    std::size_t maxChars = 0;
    std::string_view tooLong;
    std::string (*check)(std::string_view) = nullptr;
};

// The chat command that sets this one key: its word, the usage line answered to an
// argument that does not read, the reply after saving ({0} the value stored, {1} a
// duration's text), and the reply when the value set is 0 or the text is cleared.
struct Chat {
    std::string_view word;
    std::string_view usage;
    std::string_view reply;
    std::string_view zeroReply;
    NumberForm form = NumberForm::Whole;
};

// Kept in the file and read, never written by a front-end.
struct Legacy {};
// Left out of the file while its text is empty.
struct OmitEmpty {};

// One declared key. The record's member is reached through the virtual operations.
class Setting {
public:
    virtual ~Setting() = default;

    std::string_view key;
    std::string_view label;
    std::optional<Ints> ints;
    std::optional<Choice> choice;
    std::optional<Text> text;
    std::optional<Chat> chat;
    bool legacy = false;
    bool omitEmpty = false;

    // The number to store for `value`, or the refusal (bounds and what is done above them).
    Result<int64_t> number(int64_t value) const;
    // The refusal of a text for this key (allowed values, length, further check), if any.
    Result<> textValue(std::string_view value) const;
    // The value a reader acts on: as stored within the bounds, the upper bound above them,
    // the initial value below them (a file edited by hand).
    int64_t effective(int64_t stored) const;
    // A text of this key's with {lo}, {hi} and {max} filled in.
    std::string render(std::string_view text) const;

    // The member's value as the file holds it.
    virtual OrderedJson toJson(const GroupCfg& cfg) const = 0;
    // Reads the file's value: null keeps a scalar as it is and empties (or unsets) a list;
    // false for a value of another kind.
    virtual bool read(const Json& value, GroupCfg& cfg) const = 0;
    // A front-end's value, checked as the chat checks it: a whole value, or for a list
    // {"add": […], "remove": […]} applied to the list as it is.
    virtual Result<> apply(GroupCfg& cfg, const Json& value) const = 0;
    // Copies the member from another record, checked as `apply` checks (the initial value
    // always passes: a group that never set the key hands on "not set").
    virtual Result<> copy(const GroupCfg& from, GroupCfg& to) const = 0;
    // Whether the member holds its initial value.
    virtual bool isInitial(const GroupCfg& cfg) const = 0;

protected:
    int64_t initialNumber_ = 0;
};

// Every declaration, in the file's key order.
std::span<const Setting* const> groupSettings();
// The declaration of a key, or nullptr.
const Setting* findSetting(std::string_view key);
// The declaration of a member.
const Setting& settingOf(int64_t GroupCfg::*member);
const Setting& settingOf(std::string GroupCfg::*member);
// A member's value as a reader acts on it (Setting::effective).
int64_t effectiveValue(const GroupCfg& cfg, int64_t GroupCfg::*member);

// The record as the group file holds it, keys in file order.
OrderedJson toJson(const GroupCfg& cfg);
// Reads a record from a group file's JSON: keys present overlay the defaults (null keeps
// the default), unknown keys are ignored, a value of the wrong type is an error.
Result<GroupCfg> groupCfgFromJson(const Json& j);
// The file's bytes: two-space indented JSON.
Result<std::string> serialize(const GroupCfg& cfg);

// Whether a front-end may write the key (a declared key that is not legacy).
bool writableGroupKey(std::string_view key);
// Applies a front-end's partial change (an object of file keys) to the record, checking every
// key; the first refusal is returned in the user's words. On a refusal the record may be
// partly changed: apply it to a copy (GroupStore::commitChecked does).
Result<> applyPatch(GroupCfg& cfg, const Json& patch);
// Copies the keys from one record to another, each checked as a patch is.
Result<> copySettings(const GroupCfg& from, GroupCfg& to, std::span<const std::string> keys);
// The keys of a patch in the order given (for the log line).
std::vector<std::string> patchKeys(const Json& patch);

}  // namespace orvinex::core
