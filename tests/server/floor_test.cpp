// The floor of one room, driven by scripts of requests, releases, voice and timer ticks at
// chosen instants: every answer, every outcome and the floor after each step.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "server/floor.h"

namespace mirantel {
namespace {

// Instants are whole microseconds, so a script can probe a limit one unit before it and exactly on
// it: 16 * sec + 999'999 * us is the last moment before 17 s.
constexpr std::int64_t sec = 1'000'000;
constexpr std::int64_t us = 1;

enum class Op { ask, ask_priority, release, tick, talk };

// The two strings are compared as whole text, so a step pins down everything the call reported and
// an empty `did` states that it reported nothing. Steps must stand in time order, because a talk
// step sends its packets from the previous step's instant up to its own.
struct Step {
    std::int64_t at;        // after the script's start
    Op op;
    // Not used by a tick; the scripts put 0 there.
    std::uint32_t cid;
    std::string did;        // the answer, then the outcome (see render)
    std::string after;      // the floor afterwards (see render_floor)
    std::uint8_t speaker = 0;   // 0: the cid's own signing key
};

struct Script {
    const char* name;
    std::vector<Step> steps;
};

// Builds a key from one byte, so two cids get the same key when their low bytes agree: 1 and 257
// would count as one speaker. A non-zero `speaker` uses this on purpose: cid 11 with speaker 1 has
// the key of cid 1, the same speaker on a second session. The fixed second byte keeps these keys
// apart from the ids that cid_speaker_id forms for the small cids used here.
crypto::Key32 speaker_key(std::uint32_t cid, std::uint8_t speaker) {
    crypto::Key32 k{};
    k[0] = speaker != 0 ? speaker : static_cast<std::uint8_t>(cid);
    k[1] = 0xA5;
    return k;
}

// Writes the parts in a fixed order: end, grant, dropped, moved. Expected strings must follow it,
// as in "end silent 1 #2; grant 2 #3 60000; moved". An outcome in which nothing happened gives an
// empty string.
std::string render(const FloorOutcome& o) {
    std::string s;
    auto add = [&s](const std::string& part) { s += (s.empty() ? "" : "; ") + part; };
    if (o.end) {
        // Indexed by the numeric value of the kind, so the words must stay in the order of the
        // enumerators, and a new kind needs its word here.
        static const char* const kinds[] = {"released", "talk", "silent"};
        add("end " + std::string(kinds[static_cast<int>(o.end->kind)]) + " " + std::to_string(o.end->former_holder) +
            " #" + std::to_string(o.end->floor_seq));
    }
    if (o.grant) {
        // Microseconds become whole milliseconds and the rest is cut off: 14'999'500 is written as
        // 14999.
        add("grant " + std::to_string(o.grant->holder_cid) + " #" + std::to_string(o.grant->floor_seq) + " " +
            std::to_string(o.grant->talk_time / 1000));
    }
    if (!o.dropped.empty()) {
        std::string list = "dropped";
        for (const std::uint32_t cid : o.dropped) list += " " + std::to_string(cid);
        add(list);
    }
    if (o.queue_changed) add("moved");
    return s;
}

// Puts the requester's answer first and what else the call caused after it. One grant can
// therefore show twice: "granted 2 #3 60000; end silent 1 #2; grant 2 #3 60000; moved" means that
// the request's own tick handed the floor to the cid that was asking.
std::string render(const FloorAnswer& a) {
    std::string s;
    switch (a.result) {
    case FloorResult::granted:
        s = "granted " + std::to_string(a.grant.holder_cid) + " #" + std::to_string(a.grant.floor_seq) + " " +
            std::to_string(a.grant.talk_time / 1000);
        break;
    // The position counts from 1, the next in line.
    case FloorResult::queued: s = "queued " + std::to_string(a.position); break;
    case FloorResult::queue_full: s = "full"; break;
    case FloorResult::cooldown: s = "cooldown"; break;
    }
    const std::string rest = render(a.outcome);
    return rest.empty() ? s : s + "; " + rest;
}

// Gives for example "prio 1 #1 | 3p 4p 2": mode and holder, the number of the current grant, then
// the queue from its head with a p on priority entries. Speaker ids, waiting times and cool-downs
// are not shown, so tests that depend on them read the fields directly.
std::string render_floor(const FloorState& f) {
    std::string s = f.state == FloorMode::idle            ? "idle"
                    : f.state == FloorMode::held_priority ? "prio " + std::to_string(f.holder_cid)
                                                          : "held " + std::to_string(f.holder_cid);
    if (f.held()) s += " #" + std::to_string(f.holder_floor_seq);
    if (!f.queue.empty()) s += " |";
    for (const QueueEntry& e : f.queue) s += " " + std::to_string(e.cid) + (e.priority != 0 ? "p" : "");
    return s;
}

// One voice packet a second from the previous step on, and one at `now`.
std::string talk(FloorState& f, std::uint32_t cid, std::int64_t prev, std::int64_t now) {
    bool all = true;
    // The packets are one second apart, which stays under the silence limit of 1.5 s, so a long
    // talk step keeps the turn alive. From 2 s to 16.999999 s it sends at 2, 3 and so on to 16,
    // then at 16.999999. accept_voice stands left of && so that it still runs after a refusal; one
    // refused packet makes the whole step "refused".
    for (std::int64_t t = prev; t < now; t += sec) all = accept_voice(f, cid, t) && all;
    all = accept_voice(f, cid, now) && all;
    return all ? "voice" : "refused";
}

// Turns one step into one call on the floor and returns its rendered result. Only a talk step
// needs `prev`; the other calls see nothing but `now`.
std::string run(FloorState& f, const Step& step, std::int64_t prev, std::int64_t now) {
    switch (step.op) {
    case Op::ask:
    case Op::ask_priority:
        return render(request_floor(f, step.cid, speaker_key(step.cid, step.speaker), step.op == Op::ask_priority,
                                    now));
    case Op::release: return render(release_floor(f, step.cid, now));
    case Op::tick: return render(floor_tick(f, now));
    case Op::talk: return talk(f, step.cid, prev, now);
    }
    return {};
}

// Every script runs from several starting clocks, the last one close to the end of the range.
void play(const Script& script) {
    // With base 0 a real instant equals 0, which would expose code that takes 0 for "not set". The
    // last base leaves 1000 s below the maximum: the longest script ends at 62 s, so its own
    // instants and the limits counted from them still fit.
    for (const std::int64_t base : {std::int64_t{0}, 7'000'000 * sec, std::numeric_limits<std::int64_t>::max() - 1000 * sec}) {
        // A new floor for each base, which is why every script can expect its first grant to be
        // #1.
        FloorState f;
        std::int64_t prev = base;
        for (std::size_t i = 0; i < script.steps.size(); ++i) {
            const Step& step = script.steps[i];
            const std::int64_t now = base + step.at;
            // A mismatch does not stop the script. Later steps run on the floor as it then is, so
            // the first failure reported is the one to look at.
            EXPECT_EQ(run(f, step, prev, now), step.did) << script.name << ", step " << i << ", base " << base;
            EXPECT_EQ(render_floor(f), step.after) << script.name << ", step " << i << ", base " << base;
            prev = now;
        }
    }
}

// Requests from `first` to `last` into an empty queue, each joining its end.
std::vector<Step> fill(std::uint32_t first, std::uint32_t last, bool priority, const std::string& holder) {
    std::vector<Step> steps;
    // Grows with each step, since every expectation has to list the whole queue so far.
    std::string after = holder + " |";
    for (std::uint32_t cid = first; cid <= last; ++cid) {
        after += " " + std::to_string(cid) + (priority ? "p" : "");
        // The position follows from the count alone, which holds while the queue starts empty and
        // all entries have the same priority. fill(2, 17, ...) gives 16 steps, from "queued 1" for
        // cid 2 to "queued 16" for cid 17. All of them happen at instant 0, so no entry expires
        // and no turn ends while the queue fills.
        steps.push_back({0, priority ? Op::ask_priority : Op::ask, cid,
                         "queued " + std::to_string(cid - first + 1) + "; moved", after});
    }
    return steps;
}

// Takes `a` by value and returns it extended, so calls can be nested: the first grant, then the
// filling steps, then the steps under test.
std::vector<Step> join(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Grants and reported ends draw from one sequence. A release of turn #1 makes the end #2 and the
// next grant #3, while a pre-emption reports no end and the new grant is #2 directly. A request
// first does the work of a tick. At 1.5 s that tick ends the silent turn of 1 and gives 2 an
// ordinary turn of 60 s as #3; if 2 asked with priority, the same #3 then becomes a priority turn,
// so the answer says 20000 while the outcome still says 60000.
TEST(Floor, GrantsAndPreemption) {
    // In the pre-emption script cid 1 has to talk at 1 s; otherwise its turn would be over from
    // silence at 1.5 s and the request at 2 s would find nothing to pre-empt. Cid 2 joined at 0 s
    // but is dropped at 17 s and not at 15 s, because the pre-emption at 2 s restarted its wait.
    // The former holder gets no place in the queue by itself: it has to ask again, and then stands
    // behind 2.
    const std::vector<Script> scripts = {
        {"idle floor, ordinary request", {
            {0, Op::ask, 1, "granted 1 #1 60000", "held 1 #1"},
        }},
        {"idle floor, priority request", {
            {0, Op::ask_priority, 1, "granted 1 #1 20000", "prio 1 #1"},
        }},
        {"priority pre-empts an ordinary holder at once; the waiting clocks restart", {
            {0, Op::ask, 1, "granted 1 #1 60000", "held 1 #1"},
            {0, Op::ask, 2, "queued 1; moved", "held 1 #1 | 2"},
            {0, Op::ask, 3, "queued 2; moved", "held 1 #1 | 2 3"},
            {1 * sec, Op::talk, 1, "voice", "held 1 #1 | 2 3"},
            // No end event for the former holder; the requester's own entry goes.
            {2 * sec, Op::ask_priority, 3, "granted 3 #2 20000; moved", "prio 3 #2 | 2"},
            {2 * sec, Op::talk, 1, "refused", "prio 3 #2 | 2"},
            {2 * sec, Op::ask, 1, "queued 2; moved", "prio 3 #2 | 2 1"},
            {16 * sec + 999'999 * us, Op::talk, 3, "voice", "prio 3 #2 | 2 1"},
            {16 * sec + 999'999 * us, Op::tick, 0, "", "prio 3 #2 | 2 1"},
            {17 * sec, Op::tick, 0, "dropped 2 1; moved", "prio 3 #2"},
        }},
        {"priority against a priority holder waits behind earlier priority entries", {
            {0, Op::ask_priority, 1, "granted 1 #1 20000", "prio 1 #1"},
            {0, Op::ask, 2, "queued 1; moved", "prio 1 #1 | 2"},
            {0, Op::ask_priority, 3, "queued 1; moved", "prio 1 #1 | 3p 2"},
            {0, Op::ask_priority, 4, "queued 2; moved", "prio 1 #1 | 3p 4p 2"},
            {0, Op::ask, 5, "queued 4; moved", "prio 1 #1 | 3p 4p 2 5"},
            {1 * sec, Op::release, 1, "end released 1 #2; grant 3 #3 20000; moved", "prio 3 #3 | 4p 2 5"},
        }},
        {"the tick inside a request grants the requester; priority turns that grant into a priority one", {
            {0, Op::ask, 1, "granted 1 #1 60000", "held 1 #1"},
            {0, Op::ask, 2, "queued 1; moved", "held 1 #1 | 2"},
            {1500 * sec / 1000, Op::ask_priority, 2,
             "granted 2 #3 20000; end silent 1 #2; grant 2 #3 60000; moved", "prio 2 #3"},
        }},
        {"the tick inside a request grants the requester its ordinary turn", {
            {0, Op::ask, 1, "granted 1 #1 60000", "held 1 #1"},
            {0, Op::ask, 2, "queued 1; moved", "held 1 #1 | 2"},
            {1500 * sec / 1000, Op::ask, 2, "granted 2 #3 60000; end silent 1 #2; grant 2 #3 60000; moved",
             "held 2 #3"},
        }},
    };
    for (const Script& s : scripts) play(s);
}

// Limits are reached on the exact microsecond: silence at 1.5 s, talk time at 60 s or 20 s, the
// cool-down at 62 s. A voice packet never ends a turn: at 60 s it is refused while the floor still
// reads "held 1 #1", and the tick after it reports the end. When a request ends the turn and the
// queue is empty, as at 2.9 s, the floor goes to the requester as part of its own answer, so the
// outcome holds an end but no grant.
TEST(Floor, TurnEnds) {
    // In the cool-down script with a queue, 11 uses the key of 1, so the end of 1's talk time at
    // 60 s also bars 11: it is dropped and 2 gets the floor. Both join at 50 s, as entries from 0
    // s would have expired after 15 s. In the release script, leaving the queue takes no sequence
    // number, so the end of turn #1 is still #2. Cid 3, granted at 1 s and silent since, releases
    // at 3 s, past its limit at 2.5 s, and so the end is "silent" and not "released".
    const std::vector<Script> scripts = {
        {"silence of 1.5 s ends the turn at the next tick and the first in line gets the floor", {
            {0, Op::ask, 1, "granted 1 #1 60000", "held 1 #1"},
            {0, Op::ask, 2, "queued 1; moved", "held 1 #1 | 2"},
            {0, Op::ask, 3, "queued 2; moved", "held 1 #1 | 2 3"},
            {1 * sec + 499'999 * us, Op::tick, 0, "", "held 1 #1 | 2 3"},
            {1 * sec + 500'000 * us, Op::tick, 0, "end silent 1 #2; grant 2 #3 60000; moved", "held 2 #3 | 3"},
        }},
        {"voice moves the silence limit; the next request ends the turn", {
            {0, Op::ask, 1, "granted 1 #1 60000", "held 1 #1"},
            {1 * sec + 400'000 * us, Op::talk, 1, "voice", "held 1 #1"},
            {2 * sec + 899'999 * us, Op::tick, 0, "", "held 1 #1"},
            {2 * sec + 900'000 * us, Op::ask, 2, "granted 2 #3 60000; end silent 1 #2", "held 2 #3"},
        }},
        {"talk time used up: a 2 s cool-down for ordinary requests of that speaker", {
            {0, Op::ask, 1, "granted 1 #1 60000", "held 1 #1"},
            {59 * sec + 999'999 * us, Op::talk, 1, "voice", "held 1 #1"},
            {59 * sec + 999'999 * us, Op::tick, 0, "", "held 1 #1"},
            {60 * sec, Op::talk, 1, "refused", "held 1 #1"},
            {60 * sec, Op::tick, 0, "end talk 1 #2", "idle"},
            {61 * sec + 999'999 * us, Op::ask, 1, "cooldown", "idle"},
            {62 * sec, Op::ask, 1, "granted 1 #3 60000", "held 1 #3"},
        }},
        {"the talk-time cool-down does not hold back a priority request", {
            {0, Op::ask, 1, "granted 1 #1 60000", "held 1 #1"},
            {59 * sec + 999'999 * us, Op::talk, 1, "voice", "held 1 #1"},
            {60 * sec, Op::tick, 0, "end talk 1 #2", "idle"},
            {61 * sec, Op::ask_priority, 1, "granted 1 #3 20000", "prio 1 #3"},
        }},
        {"a priority turn lasts 20 s", {
            {0, Op::ask_priority, 1, "granted 1 #1 20000", "prio 1 #1"},
            {19 * sec + 999'999 * us, Op::talk, 1, "voice", "prio 1 #1"},
            {19 * sec + 999'999 * us, Op::tick, 0, "", "prio 1 #1"},
            {20 * sec, Op::tick, 0, "end talk 1 #2", "idle"},
        }},
        {"the next in line is skipped while its speaker cools down", {
            {0, Op::ask, 1, "granted 1 #1 60000", "held 1 #1"},
            {50 * sec, Op::talk, 1, "voice", "held 1 #1"},
            {50 * sec, Op::ask, 11, "queued 1; moved", "held 1 #1 | 11", 1},   // the holder's key, another session
            {50 * sec, Op::ask, 2, "queued 2; moved", "held 1 #1 | 11 2"},
            {59 * sec + 999'999 * us, Op::talk, 1, "voice", "held 1 #1 | 11 2"},
            {60 * sec, Op::tick, 0, "end talk 1 #2; grant 2 #3 60000; dropped 11; moved", "held 2 #3"},
        }},
        {"release by the holder, by a waiting member, by a stranger, and after the silence limit", {
            {0, Op::ask, 1, "granted 1 #1 60000", "held 1 #1"},
            {0, Op::ask, 2, "queued 1; moved", "held 1 #1 | 2"},
            {0, Op::ask, 3, "queued 2; moved", "held 1 #1 | 2 3"},
            {1 * sec, Op::release, 2, "moved", "held 1 #1 | 3"},
            {1 * sec, Op::release, 9, "", "held 1 #1 | 3"},
            {1 * sec, Op::release, 1, "end released 1 #2; grant 3 #3 60000; moved", "held 3 #3"},
            {3 * sec, Op::release, 3, "end silent 3 #4", "idle"},
            {3 * sec, Op::release, 3, "", "idle"},
        }},
    };
    for (const Script& s : scripts) play(s);
}

// The queue holds 16 entries, priority ones in front. Priority request 18 meets a full queue,
// pushes out 17, the last ordinary entry, and takes position 1; 19 then pushes out 16 and stands
// at 2. Asking again keeps the place and reports no move, but restarts the wait: 2 asks again at
// 10 s and lasts until 25 s, while 3 goes at 15 s.
TEST(Floor, Queue) {
    // Used both by fill and by the step before it, because the rendered floor has to match to the
    // letter.
    const std::string prio_holder = "prio 1 #1";
    // In the last script cid 12 asks with the key of 2 and takes over that entry in place: the cid
    // changes, the order does not, so nothing is reported as moved. A release by 2 then finds no
    // entry. The holder talks up to 16 s, inside its 20 s priority turn, so that the drops at 15 s
    // and 16 s come from waiting time alone.
    const std::vector<Script> scripts = {
        {"a full queue refuses an ordinary request; a priority request pushes out the last ordinary entry",
         join(join({{0, Op::ask_priority, 1, "granted 1 #1 20000", prio_holder}}, fill(2, 17, false, prio_holder)),
              {
                  {0, Op::ask, 18, "full", "prio 1 #1 | 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17"},
                  {0, Op::ask_priority, 18, "queued 1; dropped 17; moved",
                   "prio 1 #1 | 18p 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"},
                  {0, Op::ask_priority, 19, "queued 2; dropped 16; moved",
                   "prio 1 #1 | 18p 19p 2 3 4 5 6 7 8 9 10 11 12 13 14 15"},
                  {0, Op::ask, 2, "queued 3", "prio 1 #1 | 18p 19p 2 3 4 5 6 7 8 9 10 11 12 13 14 15"},
              })},
        {"a queue full of priority entries refuses a priority request too",
         join(join({{0, Op::ask_priority, 1, "granted 1 #1 20000", prio_holder}}, fill(2, 17, true, prio_holder)),
              {
                  {0, Op::ask_priority, 18, "full",
                   "prio 1 #1 | 2p 3p 4p 5p 6p 7p 8p 9p 10p 11p 12p 13p 14p 15p 16p 17p"},
              })},
        {"entries wait at most 15 s; asking again restarts the wait in place", {
            {0, Op::ask, 1, "granted 1 #1 60000", "held 1 #1"},
            {0, Op::ask, 2, "queued 1; moved", "held 1 #1 | 2"},
            {0, Op::ask, 3, "queued 2; moved", "held 1 #1 | 2 3"},
            {10 * sec, Op::talk, 1, "voice", "held 1 #1 | 2 3"},
            {10 * sec, Op::ask, 2, "queued 1", "held 1 #1 | 2 3"},
            {14 * sec + 999'999 * us, Op::talk, 1, "voice", "held 1 #1 | 2 3"},
            {14 * sec + 999'999 * us, Op::tick, 0, "", "held 1 #1 | 2 3"},
            {15 * sec, Op::talk, 1, "voice", "held 1 #1 | 2 3"},
            {15 * sec, Op::tick, 0, "dropped 3; moved", "held 1 #1 | 2"},
            // An entry that expires in the request's own tick is dropped, then queued afresh.
            {25 * sec, Op::talk, 1, "voice", "held 1 #1 | 2"},
            {25 * sec, Op::ask, 2, "queued 1; dropped 2; moved", "held 1 #1 | 2"},
        }},
        {"an ordinary entry asking with priority moves up; the same speaker on a new session takes over its entry", {
            {0, Op::ask_priority, 1, "granted 1 #1 20000", "prio 1 #1"},
            {0, Op::ask, 2, "queued 1; moved", "prio 1 #1 | 2"},
            {0, Op::ask_priority, 3, "queued 1; moved", "prio 1 #1 | 3p 2"},
            {0, Op::ask, 4, "queued 3; moved", "prio 1 #1 | 3p 2 4"},
            {1 * sec, Op::talk, 1, "voice", "prio 1 #1 | 3p 2 4"},
            {1 * sec, Op::ask_priority, 4, "queued 2; moved", "prio 1 #1 | 3p 4p 2"},
            {1 * sec, Op::ask, 12, "queued 3", "prio 1 #1 | 3p 4p 12", 2},
            {1 * sec, Op::release, 2, "", "prio 1 #1 | 3p 4p 12"},
            // Moving up and taking over restarted the wait of 4 and 12 as well.
            {15 * sec, Op::talk, 1, "voice", "prio 1 #1 | 3p 4p 12"},
            {15 * sec, Op::tick, 0, "dropped 3; moved", "prio 1 #1 | 4p 12"},
            {16 * sec, Op::talk, 1, "voice", "prio 1 #1 | 4p 12"},
            {16 * sec, Op::tick, 0, "dropped 4 12; moved", "prio 1 #1"},
        }},
    };
    for (const Script& s : scripts) play(s);
}

// The 30 s between priority grants count from the grant and not from its end: granted at 0 s and
// released at 1 s, the speaker is refused at 29.999999 s and accepted at 30 s. A refusal costs a
// waiting speaker its ordinary entry ("cooldown; moved"), while a holder keeps its ordinary turn.
// A holder that already has priority is not refused when it asks again within the 30 s; it is told
// the time it has left.
TEST(Floor, CooldownsAndTheHolderAskingAgain) {
    // Remaining time, traced: granted 60 s at 0 s, the holder asks at 10 s and has 50000 left. Its
    // priority request at that instant replaces this with a 20 s turn up to 30 s. At 15 s an
    // ordinary request reports 15000 and does not take the priority away. At 15.0005 s, 14'999'500
    // microseconds are left, shown as 14999.
    const std::vector<Script> scripts = {
        {"two priority grants within 30 s: the second is refused, an ordinary request is not", {
            {0, Op::ask_priority, 1, "granted 1 #1 20000", "prio 1 #1"},
            {1 * sec, Op::release, 1, "end released 1 #2", "idle"},
            {29 * sec + 999'999 * us, Op::ask_priority, 1, "cooldown", "idle"},
            {29 * sec + 999'999 * us, Op::ask, 1, "granted 1 #3 60000", "held 1 #3"},
            // The holder's own upgrade keeps its floor_seq once the cool-down is over.
            {30 * sec, Op::ask_priority, 1, "granted 1 #3 20000", "prio 1 #3"},
        }},
        {"a speaker cooling down from priority is queued normally, and loses its entry when it insists", {
            {0, Op::ask_priority, 1, "granted 1 #1 20000", "prio 1 #1"},
            {0, Op::ask, 2, "queued 1; moved", "prio 1 #1 | 2"},
            {1 * sec, Op::release, 1, "end released 1 #2; grant 2 #3 60000; moved", "held 2 #3"},
            {2 * sec, Op::ask_priority, 1, "cooldown", "held 2 #3"},
            {2 * sec, Op::ask, 1, "queued 1; moved", "held 2 #3 | 1"},
            {2 * sec, Op::ask, 3, "queued 2; moved", "held 2 #3 | 1 3"},
            {2 * sec, Op::ask_priority, 1, "cooldown; moved", "held 2 #3 | 3"},
        }},
        {"the holder asking again after 10 s while talking: same floor_seq, remaining talk time", {
            {0, Op::ask, 1, "granted 1 #1 60000", "held 1 #1"},
            {10 * sec, Op::talk, 1, "voice", "held 1 #1"},
            {10 * sec, Op::ask, 1, "granted 1 #1 50000", "held 1 #1"},
            {10 * sec, Op::ask_priority, 1, "granted 1 #1 20000", "prio 1 #1"},
            {15 * sec, Op::talk, 1, "voice", "prio 1 #1"},
            {15 * sec, Op::ask, 1, "granted 1 #1 15000", "prio 1 #1"},
            {15 * sec + 500 * us, Op::ask_priority, 1, "granted 1 #1 14999", "prio 1 #1"},
        }},
        {"the holder asking again after 10 s of silence: the turn ends first, then a fresh grant", {
            {0, Op::ask, 1, "granted 1 #1 60000", "held 1 #1"},
            {10 * sec, Op::ask, 1, "granted 1 #3 60000; end silent 1 #2", "held 1 #3"},
        }},
        {"a holder cooling down from priority keeps its ordinary turn when it asks for priority", {
            {0, Op::ask_priority, 1, "granted 1 #1 20000", "prio 1 #1"},
            {1 * sec, Op::release, 1, "end released 1 #2", "idle"},
            {2 * sec, Op::ask, 1, "granted 1 #3 60000", "held 1 #3"},
            {3 * sec, Op::ask_priority, 1, "cooldown", "held 1 #3"},
        }},
    };
    for (const Script& s : scripts) play(s);
}

// Checks the voice rule apart from the scripts, with the time of the last voice set directly. Two
// limits apply to the holder: less than 1.5 s since the last voice, and less than 60 s since the
// grant at 100 s, so 160 s is already too late.
TEST(Floor, VoiceCheck) {
    struct Row {
        const char* name;
        std::uint32_t cid;
        std::int64_t last_voice_at;
        std::int64_t now;
        bool accepted;
        // A refused packet leaves the time as it was. An accepted one moves it forward but not
        // back: a packet from 109 s after one from 110 s is accepted and the time stays 110 s.
        std::int64_t last_voice_after;
    };
    // Held by 7 since 100 s with a 60 s turn.
    const std::vector<Row> rows = {
        {"holder, fresh grant", 7, 100 * sec, 100 * sec, true, 100 * sec},
        {"holder, 1.499999 s after its last voice", 7, 110 * sec, 111 * sec + 499'999, true, 111 * sec + 499'999},
        {"holder, 1.5 s after its last voice", 7, 110 * sec, 111 * sec + 500'000, false, 110 * sec},
        {"holder, last moment of the turn", 7, 159 * sec, 159 * sec + 999'999, true, 159 * sec + 999'999},
        {"holder, talk time used up", 7, 159 * sec, 160 * sec, false, 159 * sec},
        {"holder, a packet older than the last one", 7, 110 * sec, 109 * sec, true, 110 * sec},
        {"another member", 8, 110 * sec, 110 * sec, false, 110 * sec},
    };
    for (const Row& r : rows) {
        FloorState f;
        // A failed grant leaves the test here, since the rows mean nothing without cid 7 as
        // holder.
        ASSERT_EQ(request_floor(f, 7, speaker_key(7, 0), false, 100 * sec).result, FloorResult::granted);
        // Set after the request, so that the row's value is the one the voice check meets.
        f.last_voice_at = r.last_voice_at;
        EXPECT_EQ(accept_voice(f, r.cid, r.now), r.accepted) << r.name;
        EXPECT_EQ(f.last_voice_at, r.last_voice_after) << r.name;
    }
    FloorState idle;
    EXPECT_FALSE(accept_voice(idle, 0, 0)) << "nobody holds an idle floor, not even cid 0";
}

// Reads the two cool-down maps themselves, since the rendered floor does not show them. The
// priority grant at 0 s is remembered until 30 s, the used-up talk time at 20 s until 22 s.
TEST(Floor, TickForgetsCooldownsThatAreOver) {
    FloorState f;
    ASSERT_EQ(request_floor(f, 1, speaker_key(1, 0), true, 0).result, FloorResult::granted);
    // Voice up to 19 s keeps the silence limit away, so at 20 s the turn ends by talk time, the
    // ending that starts the 2 s cool-down.
    for (std::int64_t t = sec; t < 20 * sec; t += sec) ASSERT_TRUE(accept_voice(f, 1, t));
    EXPECT_EQ(render(floor_tick(f, 20 * sec)), "end talk 1 #2");
    EXPECT_EQ(f.cooldowns.size(), 1u);
    EXPECT_EQ(f.priority_cooldowns.size(), 1u);
    (void)floor_tick(f, 21 * sec + 999'999);
    EXPECT_EQ(f.cooldowns.size(), 1u);
    (void)floor_tick(f, 22 * sec);
    // The entry goes at the exact instant the cool-down ends, not one tick later.
    EXPECT_TRUE(f.cooldowns.empty());
    (void)floor_tick(f, 29 * sec + 999'999);
    EXPECT_EQ(f.priority_cooldowns.size(), 1u);
    (void)floor_tick(f, 30 * sec);
    EXPECT_TRUE(f.priority_cooldowns.empty());
}

TEST(Floor, SequenceSkipsZeroOnWrapAround) {
    FloorState f;
    // Starts the counter on its last value, so that the next step has to wrap. take_seq hands out
    // the maximum itself and goes on with 1, leaving 0 out.
    f.next_seq = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(f.take_seq(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(f.take_seq(), 1u);
}

// Sets the fields by hand, so that the old cid's id is at once the holder's, that of a waiting
// entry and a key in both cool-down maps.
TEST(Floor, ReplacedSessionKeepsHoldQueuePlaceAndTheLaterCooldown) {
    FloorState f;
    f.state = FloorMode::held_priority;
    f.holder_cid = 7;
    f.holder_speaker_id = cid_speaker_id(7);
    // The third value is the cid. The second entry belongs to another cid and another speaker and
    // must keep its own.
    f.queue = {{cid_speaker_id(7), 5, 7, 1}, {speaker_key(2, 0), 6, 8, 0}};
    // The old id has the later time here (100 against 50), the new id in the next map (80 against
    // 10). Together they show that the later time wins, whichever side it comes from.
    f.cooldowns = {{cid_speaker_id(7), 100}, {cid_speaker_id(11), 50}};
    f.priority_cooldowns = {{cid_speaker_id(7), 10}, {cid_speaker_id(11), 80}};

    replace_floor_cid(f, 7, 11);
    EXPECT_EQ(f.holder_cid, 11u);
    EXPECT_EQ(f.holder_speaker_id, cid_speaker_id(11));
    EXPECT_EQ(f.queue[0].cid, 11u);
    EXPECT_EQ(f.queue[0].speaker_id, cid_speaker_id(11));
    EXPECT_EQ(f.queue[1].cid, 8u);
    // Comparing the whole map also proves that the entry of the old id is gone.
    EXPECT_EQ(f.cooldowns, (std::map<crypto::Key32, std::int64_t>{{cid_speaker_id(11), 100}}));
    EXPECT_EQ(f.priority_cooldowns, (std::map<crypto::Key32, std::int64_t>{{cid_speaker_id(11), 80}}));
    // The cid is written from its most significant byte on: 0x01020304 gives 1 in byte 0 and 4 in
    // byte 3, and byte 4 after it is 0.
    const crypto::Key32 id = cid_speaker_id(0x01020304);
    EXPECT_EQ(id[0], 1);
    EXPECT_EQ(id[3], 4);
    EXPECT_EQ(id[4], 0);
}

// Here the turn and the queue come from real requests with signing keys. Replacing a session must
// then change the cids and leave the speaker ids alone.
TEST(Floor, ReplacedSessionKeepsItsTurnAndPlaceUnderItsSigningKey) {
    FloorState f;
    ASSERT_EQ(request_floor(f, 1, speaker_key(1, 0), false, 0).result, FloorResult::granted);
    ASSERT_EQ(request_floor(f, 2, speaker_key(2, 0), false, 0).position, 1);
    ASSERT_EQ(request_floor(f, 3, speaker_key(3, 0), false, 0).position, 2);
    // Ids formed from cids: the later cool-down survives the move.
    f.cooldowns[cid_speaker_id(1)] = 5 * sec;
    f.cooldowns[cid_speaker_id(21)] = 3 * sec;
    // The new id has no entry in this map, so the old time has to move over unchanged.
    f.priority_cooldowns[cid_speaker_id(1)] = 4 * sec;

    // One call for the holder and one for a waiting member. The grant number #1 and the order of
    // the queue must survive both.
    replace_floor_cid(f, 1, 21);
    replace_floor_cid(f, 3, 23);
    EXPECT_EQ(render_floor(f), "held 21 #1 | 2 23");
    EXPECT_EQ(f.holder_speaker_id, speaker_key(1, 0)) << "a signing key is not formed from a cid";
    EXPECT_EQ(f.cooldowns, (std::map<crypto::Key32, std::int64_t>{{cid_speaker_id(21), 5 * sec}}));
    EXPECT_EQ(f.priority_cooldowns, (std::map<crypto::Key32, std::int64_t>{{cid_speaker_id(21), 4 * sec}}));
    // One second after the grant is still within the silence limit, so the refusal of cid 1 in the
    // next check is due to the cid and not to the time.
    EXPECT_TRUE(accept_voice(f, 21, sec));
    EXPECT_FALSE(accept_voice(f, 1, sec));
    // Finds the entry under its new cid; a lost entry would give an empty string.
    EXPECT_EQ(render(release_floor(f, 23, sec)), "moved");
}

}  // namespace
}  // namespace mirantel
