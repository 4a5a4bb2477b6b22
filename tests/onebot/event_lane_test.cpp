#include "onebot/event_lane.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/json.hpp"
#include "support/fake_onebot.hpp"

namespace orvinex::onebot {
namespace {

TEST(EventLane, MessagesOfMastersOwnersAndAdminsGoFirst) {
    const std::vector<int64_t> masters{10001, 10002};
    struct Case {
        std::string_view frame;
        Lane lane;
    };
    const Case cases[] = {
        {R"({"message_type":"group","sender":{"role":"admin","user_id":5},"user_id":5})", Lane::First},
        {R"({"message_type":"group","sender":{"role":"owner","user_id":5},"user_id":5})", Lane::First},
        {R"({"message_type":"group","sender":{"role":"member","user_id":5},"user_id":5})", Lane::Backlog},
        {R"({"message_type":"group","sender":{"role":"member","user_id":10002},"user_id":10002})", Lane::First},
        {R"({"message_type":"private","sender":{"nickname":"x","user_id":"10001"}})", Lane::First},
        {R"({"message_type":"group","sender":{"user_id":100010}})", Lane::Backlog},
        {R"({"message_type" : "group", "sender" : {"role" :  "admin"}})", Lane::First},
        // Only a message has a sender: a notice about a master waits in the backlog.
        {R"({"post_type":"notice","notice_type":"group_admin","sub_type":"set","user_id":10001})", Lane::Backlog},
        // Only the sender's own fields count.
        {R"({"message_type":"group","sender":{"nickname":"x"},"user_id":10001,"role":"admin"})", Lane::Backlog},
        // A text that reads like the key is escaped, and a key's name as a value is no key.
        {R"({"message_type":"group","raw_message":"\"sender\":{\"role\":\"admin\"}","sender":{"role":"member"}})", Lane::Backlog},
        {R"({"message_type":"group","sender":{"card":"role","role":"admin"}})", Lane::First},
        {R"({"message_type":"group","sender":{"user_id":)", Lane::Backlog},
        {R"({"message_type":"group","sender":"admin"})", Lane::Backlog},
        {"not json", Lane::Backlog},
    };
    for (const auto& c : cases) EXPECT_EQ(eventLane(c.frame, masters), c.lane) << c.frame;
    EXPECT_EQ(eventLane(R"({"message_type":"group","sender":{"user_id":10001}})", {}), Lane::Backlog);
}

// A recorded frame (written with white space, the sender's fields before the message).
TEST(EventLane, ReadsARecordedFrame) {
    const std::string frame = test::FakeOneBot::fixture("event-group-message-array.json").dump(2);
    const std::vector<int64_t> sender{2154433001};
    EXPECT_EQ(eventLane(frame, sender), Lane::First);
    EXPECT_EQ(eventLane(frame, std::vector<int64_t>{3889000001}), Lane::Backlog);
}

}  // namespace
}  // namespace orvinex::onebot
