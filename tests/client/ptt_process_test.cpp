// mirantel ptt through the real binaries on loopback, without sound cards (null devices) and
// with --events: three members see each other's names, a talker's turn reaches the others by
// name, and after one member leaves the others' epoch advances and voice still flows; a talk
// that waits behind a ptt's turn says whom it waits on and gives up after its --wait; after the
// server is killed and started again, both members talk again within 5 s, and while it stays
// down they say so after a keepalive, not after the silence limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "tests/client/audio_match.h"
#include "tests/client/ptt_runner.h"

namespace mirantel::test {
namespace {

constexpr const char* secret = "green-valley-77-compass";

class PttProcessTest : public PttAgainstServer {
protected:
    std::unique_ptr<Child> start_ptt(const std::string& name, const std::string& config, const std::string& room = secret) {
        return PttAgainstServer::start_ptt(name, config, room);
    }
    // Ana in the room, then Bob, who sees her there.
    void ana_and_bob(std::unique_ptr<Child>& ana, std::unique_ptr<Child>& bob) {
        pair("a");
        pair("b");
        ana = start_ptt("Ana", "a");
        ASSERT_GE(wait_event(*ana, [](const json& e) { return e["event"] == "joined"; }), 0) << ana->err_so_far();
        bob = start_ptt("Bob", "b");
        ASSERT_GE(wait_event(*bob, named("Ana")), 0) << bob->out_so_far();
    }
};

TEST_F(PttProcessTest, NamesShowTurnsReachOthersAndALeaveAdvancesTheEpoch) {
    pair("a");
    pair("b");
    pair("c");
    // Ana names the room by a label she keeps; the others type the secret.
    auto kept = mirantel({"rooms", "add", "crew", secret}, "a");
    ASSERT_EQ(kept.exit_status, 0) << kept.err;
    auto ana = start_ptt("Ana", "a", "crew");
    ASSERT_GE(wait_event(*ana, [](const json& e) { return e["event"] == "joined"; }), 0) << ana->err_so_far();
    auto bob = start_ptt("Bob", "b");
    ASSERT_GE(wait_event(*bob, [](const json& e) { return e["event"] == "joined"; }), 0) << bob->err_so_far();
    auto cy = start_ptt("Cy", "c");
    ASSERT_GE(wait_event(*cy, [](const json& e) { return e["event"] == "joined"; }), 0) << cy->err_so_far();

    // Names end to end, both ways.
    EXPECT_GE(wait_event(*ana, named("Bob")), 0) << ana->out_so_far();
    EXPECT_GE(wait_event(*ana, named("Cy")), 0) << ana->out_so_far();
    EXPECT_GE(wait_event(*bob, named("Ana")), 0) << bob->out_so_far();
    EXPECT_GE(wait_event(*cy, named("Bob")), 0) << cy->out_so_far();

    // Bob talks: everyone sees who holds the floor, and Ana hears him.
    bob->write_input(" ");
    EXPECT_GE(wait_event(*ana, [](const json& e) { return e["event"] == "floor" && e["holder_name"] == "Bob"; }), 0)
        << ana->out_so_far();
    EXPECT_GE(wait_event(*ana, [](const json& e) { return e["event"] == "hearing" && e["name"] == "Bob"; }), 0)
        << ana->out_so_far();
    bob->write_input(" ");
    EXPECT_GE(wait_event(*ana, [](const json& e) { return e["event"] == "floor" && e["held"] == false; }), 0)
        << ana->out_so_far();

    // Cy leaves: Ana and Bob move to a new epoch without Cy.
    const auto ana_seen = events(*ana).size();
    const std::uint64_t epoch_before = [&] {
        std::uint64_t e = 0;
        for (const auto& ev : events(*ana)) {
            if (ev.contains("epoch")) e = ev["epoch"].get<std::uint64_t>();
        }
        return e;
    }();
    cy->write_input("q");
    auto cy_done = cy->finish();
    EXPECT_EQ(cy_done.exit_status, 0) << cy_done.err;
    EXPECT_NE(cy_done.out.find("{\"event\":\"left\"}"), std::string::npos);
    auto advanced = [&](const json& e) {
        return e["event"] == "epoch" && e["epoch"].get<std::uint64_t>() > epoch_before && e["members"].size() == 2;
    };
    const int ana_epoch = wait_event(*ana, advanced, ana_seen);
    ASSERT_GE(ana_epoch, 0) << ana->out_so_far();
    EXPECT_GE(wait_event(*bob, advanced), 0) << bob->out_so_far();

    // Voice still flows in the new epoch.
    bob->write_input(" ");
    EXPECT_GE(wait_event(*ana, [](const json& e) { return e["event"] == "hearing" && e["name"] == "Bob"; },
                         static_cast<std::size_t>(ana_epoch)),
              0)
        << ana->out_so_far();
    bob->write_input(" q");
    ana->close_input();   // end of input leaves too
    auto bob_done = bob->finish();
    auto ana_done = ana->finish();
    EXPECT_EQ(bob_done.exit_status, 0) << bob_done.err;
    EXPECT_EQ(ana_done.exit_status, 0) << ana_done.err;
    EXPECT_NE(ana_done.out.find("{\"event\":\"left\"}"), std::string::npos);
}

TEST_F(PttProcessTest, TalkBehindABusyFloorSaysWhoTalksAndGivesUpAfterItsWait) {
    pair("a");
    pair("b");
    auto ana = start_ptt("Ana", "a");
    ASSERT_GE(wait_event(*ana, [](const json& e) { return e["event"] == "joined"; }), 0) << ana->err_so_far();
    ana->write_input(" ");
    ASSERT_GE(wait_event(*ana, [](const json& e) { return e["event"] == "floor" && e["holder_name"] == "Ana"; }), 0)
        << ana->out_so_far();

    test::TempDir files;
    write_tone(files.file("tone.wav"), 1.0);
    const auto asked = std::chrono::steady_clock::now();
    auto talk = mirantel({"talk", secret, "--input", files.file("tone.wav"), "--wait", "2"}, "b");
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(talk.exit_status, 1) << talk.err;
    EXPECT_NE(talk.err.find("joining the room"), std::string::npos) << talk.err;
    EXPECT_NE(talk.err.find("waiting for the floor (Ana talking)"), std::string::npos) << talk.err;
    EXPECT_NE(talk.err.find("the floor was not granted within 2 s"), std::string::npos) << talk.err;
    EXPECT_GE(waited, std::chrono::seconds(2)) << "gave up before its wait was over";

    ana->write_input(" q");
    auto ana_done = ana->finish();
    EXPECT_EQ(ana_done.exit_status, 0) << ana_done.err;
}

TEST_F(PttProcessTest, AfterTheServerRestartsBothMembersRejoinAndTalkAgain) {
    std::unique_ptr<Child> ana, bob;
    ASSERT_NO_FATAL_FAILURE(ana_and_bob(ana, bob));

    // The goal: both members talk again within 5 s of the crash. Each wait below ends at that
    // deadline, so a slower recovery fails here instead of being waited out.
    const auto crashed = std::chrono::steady_clock::now();
    const auto goal = crashed + std::chrono::seconds(5);
    crash_and_restart();
    const auto ana_seen = events(*ana).size(), bob_seen = events(*bob).size();
    auto reconnected = [](const json& e) { return e["event"] == "status" && e["state"] == "reconnected"; };
    const int ana_back = wait_event(*ana, reconnected, ana_seen, goal);
    ASSERT_GE(ana_back, 0) << "Ana not back within 5 s\n" << ana->out_so_far();
    ASSERT_GE(wait_event(*bob, reconnected, bob_seen, goal), 0) << "Bob not back within 5 s\n" << bob->out_so_far();
    // Both are members of the room again, and Bob's voice reaches Ana.
    ASSERT_GE(wait_event(*bob, [](const json& e) { return e.contains("members") && e["members"].size() == 2; }, bob_seen,
                         goal),
              0)
        << bob->out_so_far();
    bob->write_input(" ");
    EXPECT_GE(wait_event(*ana, [](const json& e) { return e["event"] == "hearing" && e["name"] == "Bob"; },
                         static_cast<std::size_t>(ana_back), goal),
              0)
        << "Ana does not hear Bob within 5 s of the crash\n" << ana->out_so_far();
    // The figure for the notes: how long the conversation stood still.
    std::printf("talking again %.2f s after the server was killed (goal 5 s)\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - crashed).count());
    bob->write_input(" q");
    ana->write_input("q");
    EXPECT_EQ(bob->finish().exit_status, 0);
    EXPECT_EQ(ana->finish().exit_status, 0);
}

TEST_F(PttProcessTest, WhileTheServerIsDownMembersSayItAtOnceAndAreBackSoonAfterItStarts) {
    std::unique_ptr<Child> ana, bob;
    ASSERT_NO_FATAL_FAILURE(ana_and_bob(ana, bob));

    // The next keepalive (at most a second away) finds the port closed: reconnecting long
    // before the 5 s of silence that are the last resort.
    const auto crashed = std::chrono::steady_clock::now();
    crash();
    const auto ana_seen = events(*ana).size(), bob_seen = events(*bob).size();
    auto state = [](const char* s) { return [s](const json& e) { return e["event"] == "status" && e["state"] == s; }; };
    const auto noticed_by = crashed + std::chrono::seconds(2);
    ASSERT_GE(wait_event(*ana, state("reconnecting"), ana_seen, noticed_by), 0) << ana->out_so_far();
    ASSERT_GE(wait_event(*bob, state("reconnecting"), bob_seen, noticed_by), 0) << bob->out_so_far();
    const double noticed = std::chrono::duration<double>(std::chrono::steady_clock::now() - crashed).count();

    // Refused handshakes are asked again after at most a second, so both are back within
    // about that once the server runs again.
    const auto started = std::chrono::steady_clock::now();
    restart();
    const auto back_by = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    ASSERT_GE(wait_event(*ana, state("reconnected"), ana_seen, back_by), 0) << ana->out_so_far();
    ASSERT_GE(wait_event(*bob, state("reconnected"), bob_seen, back_by), 0) << bob->out_so_far();
    std::printf("a dead server noticed within %.2f s; both back %.2f s after it started again\n", noticed,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    bob->write_input("q");
    ana->write_input("q");
    EXPECT_EQ(bob->finish().exit_status, 0);
    EXPECT_EQ(ana->finish().exit_status, 0);
}

}  // namespace
}  // namespace mirantel::test
