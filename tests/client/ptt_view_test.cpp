// What ptt prints for scripts: one JSON object per change, with names escaped and unknown
// values as null.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/ptt_view.h"

namespace mirantel::client {
namespace {

// Checks the event text that a log derives from successive room snapshots. The helper cuts the
// text at each newline and parses every piece as a JSON document of its own, so empty text gives
// an empty vector and malformed JSON throws, failing the test. The test feeds one log a snapshot
// that it keeps mutating, and compares the kinds and order of the events that come back.
std::vector<nlohmann::json> lines(const std::string& text) {
    std::vector<nlohmann::json> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto nl = text.find('\n', at);
        EXPECT_NE(nl, std::string::npos);
        out.push_back(nlohmann::json::parse(text.substr(at, nl - at)));
        at = nl + 1;
    }
    return out;
}

TEST(EventLogTest, EachChangeIsOneEventAndTheFirstSnapshotIsJoined) {
    EventLog log;
    RoomSnapshot s;
    s.epoch = 2;
    s.members = {{1, "Ana"}, {2, std::nullopt}};
    auto first = lines(log.update(s));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["event"], "joined");
    EXPECT_EQ(first[0]["epoch"], 2);
    EXPECT_EQ(first[0]["members"][0]["name"], "Ana");
    EXPECT_TRUE(first[0]["members"][1]["name"].is_null());
    EXPECT_TRUE(log.update(s).empty());   // nothing changed

    struct Step {
        const char* what;
        void (*change)(RoomSnapshot&);
        std::vector<std::string> events;
    };
    // Steps build on each other: each changes the snapshot the previous one left, so reordering
    // them changes the expected events. The last raises the epoch and adds a named member, giving
    // "epoch" before "member".
    const Step steps[] = {
        {"a name arrives", [](RoomSnapshot& r) { r.members[1].name = "Bo \"B\"\n"; }, {"member"}},
        {"the floor is taken", [](RoomSnapshot& r) { r.floor_held = true, r.holder = 2, r.holder_name = "Bo"; }, {"floor"}},
        {"we queue", [](RoomSnapshot& r) { r.queue = 1; }, {"floor"}},
        {"someone leaves", [](RoomSnapshot& r) { r.epoch = 3, r.members.pop_back(); }, {"epoch"}},
        {"someone joins with a name", [](RoomSnapshot& r) { r.epoch = 4, r.members.push_back({5, "Cy"}); }, {"epoch", "member"}},
    };
    for (const auto& step : steps) {
        step.change(s);
        auto got = lines(log.update(s));
        // Must be fatal, because the loop below indexes step.events by the size of got.
        ASSERT_EQ(got.size(), step.events.size()) << step.what;
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i]["event"], step.events[i]) << step.what;
        // The quotes and newline must come back intact; an unescaped newline would split the event
        // in two.
        if (std::string(step.what) == "a name arrives") {
            EXPECT_EQ(got[0]["name"], "Bo \"B\"\n");
        }
        // The holder was set one step earlier, so a queue change repeats the whole floor state.
        if (std::string(step.what) == "we queue") {
            EXPECT_EQ(got[0]["holder"], 2);
            EXPECT_EQ(got[0]["holder_name"], "Bo");
            EXPECT_EQ(got[0]["queue"], 1);
        }
    }
    EXPECT_EQ(lines(EventLog::left())[0]["event"], "left");
}

}  // namespace
}  // namespace mirantel::client
