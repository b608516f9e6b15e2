#include "client/room_member.h"

#include <algorithm>

#include "client/profile_update.h"
#include "client/voice_keys.h"
#include "platform/random.h"
#include "proto/room_client.h"
#include "proto/roster.h"

namespace mirantel::client {
namespace {

std::optional<crypto::SecretKey> random_key() {
    crypto::SecretKey k;
    if (!platform::os_random(k.span())) return std::nullopt;
    return k;
}

// One above the highest id in use: ids 1 and 4 give 5, gaps are not refilled, and an empty roster
// gives 1.
std::uint16_t next_roster_id(const std::vector<RosterEntry>& roster) {
    std::uint16_t id = 1;
    for (const auto& e : roster) id = std::max<std::uint16_t>(id, static_cast<std::uint16_t>(e.roster_id + 1));
    return id;   // a roster of at most 128 entries never runs past 0xFFFF in practice
}

}  // namespace

RoomMember::RoomMember(const RoomKeys& room, const ClientIdentity& identity, std::uint8_t link_mode,
                       const crypto::SecretKey& join_private)
    : room_(room),
      identity_(identity),
      signing_key_(identity.signing_public()),
      noise_key_(identity.static_public()),
      link_mode_(link_mode),
      join_private_(join_private),
      join_key_(crypto::x25519_public_key(join_private)) {}

// The proof is computed over the same three public keys the request carries, so both calls must be
// given the same ones.
JoinRequest RoomMember::join_request() const {
    const auto proof = admission_proof(room_, signing_key_, noise_key_, join_key_);
    return make_join_request(room_.room_id, link_mode_, identity_.signing_seed, noise_key_, join_key_,
                             std::vector<std::uint8_t>(proof.begin(), proof.end()));
}

void RoomMember::on_message(const ControlMessage& message, std::int64_t now, std::vector<ControlMessage>& out) {
    if (const auto* s = std::get_if<RoomState>(&message)) {
        if (s->room_id == room_.room_id) on_room_state(*s, now, out);
    } else if (const auto* j = std::get_if<JoinRequest>(&message)) {
        if (j->room_id == room_.room_id) on_join(*j, now, out);
    } else if (const auto* c = std::get_if<Commit>(&message)) {
        if (c->room_id == room_.room_id) on_commit(*c, out);
    } else if (const auto* e = std::get_if<EpochConflictNotice>(&message)) {
        // Our commit lost a race; the joiners it carried go into the next one.
        if (e->room_id == room_.room_id) in_flight_.reset();
        commit_pending(now, out);
    } else if (const auto* p = std::get_if<ProfileUpdate>(&message)) {
        if (p->room_id == room_.room_id) on_profile(*p, now, out);
    }
}

void RoomMember::on_room_state(const RoomState& state, std::int64_t now, std::vector<ControlMessage>& out) {
    // Fewer members at the server than in our roster: someone left or was dropped, and it must
    // not keep the voice key. Find out who is still here, then the committer rotates the key.
    if (admitted_ && state.epoch == epoch_ && state.member_count >= 1 && state.member_count < roster_.size()) {
        roll_call_ = RollCall{now, state.member_count, {roster_id_}};
        send_profile(out);
        close_roll_call(now, out);
        return;
    }
    // A member count of 1 means we are the only member (a pending joiner is counted on top of
    // the members). The room is new, or started over: open it with a roster of our own.
    if (state.member_count != 1) return;
    if (admitted_ && state.epoch == epoch_ && state.epoch != 0) return;
    if (in_flight_) return;
    if (state.epoch == 0) {
        admitted_ = false;   // the server forgot the room's history; so do we
        epoch_ = 0;
    }
    std::vector<RosterEntry> roster = {{1, signing_key_, noise_key_, 1}};
    const crypto::Digest32 prev = state.epoch == 0 ? crypto::Digest32{} : transcript_;
    (void)send_commit(std::move(roster), {join_key_}, state.epoch + 1, prev, now, out);
}

void RoomMember::on_join(const JoinRequest& join, std::int64_t now, std::vector<ControlMessage>& out) {
    // A joiner forwarded while our own opening commit is still on its way (two members coming
    // back at once after a server restart) waits for it instead of asking again 1.5 s later.
    if (!admitted_ && !in_flight_) return;
    if (!admission_ok(room_, join)) {
        ++refused_;
        news_.push_back("refused a joiner without a valid proof of the room secret");
        return;
    }
    waiting_[join.signing_key] = {join, now};
    commit_pending(now, out);
}

void RoomMember::tick(std::int64_t now, std::vector<ControlMessage>& out) {
    if (in_flight_ && now - in_flight_->second >= commit_retry_us) in_flight_.reset();
    std::erase_if(waiting_, [&](const auto& w) { return now - w.second.since >= admit_wait_us; });
    close_roll_call(now, out);
    commit_pending(now, out);
}

void RoomMember::send_profile(std::vector<ControlMessage>& out) {
    if (!admitted_) return;
    auto u = seal_profile(room_.room_id, {epoch_, roster_id_, ++profile_counter_}, voice_key_, {cid_, name_});
    if (u) out.push_back(std::move(*u));
}

void RoomMember::on_profile(const ProfileUpdate& u, std::int64_t now, std::vector<ControlMessage>& out) {
    if (!admitted_ || u.field_a != epoch_ || u.field_b == roster_id_) return;
    auto entry = std::find_if(roster_.begin(), roster_.end(), [&](const RosterEntry& e) { return e.roster_id == u.field_b; });
    if (entry == roster_.end()) return;
    auto known = heard_.find(u.field_b);
    if (known != heard_.end() && known->second.epoch == u.field_a && u.field_c <= known->second.counter) return;   // replayed
    auto profile = open_profile(u, voice_key_);
    if (!profile) return;
    heard_[u.field_b] = {u.field_a, u.field_c, profile->cid, profile->name};
    if (roll_call_ && std::find(roll_call_->present.begin(), roll_call_->present.end(), u.field_b) == roll_call_->present.end()) {
        roll_call_->present.push_back(u.field_b);
        close_roll_call(now, out);
    }
}

void RoomMember::close_roll_call(std::int64_t now, std::vector<ControlMessage>& out) {
    if (!roll_call_ || in_flight_) return;
    if (roll_call_->present.size() < roll_call_->expected && now - roll_call_->started < roll_call_us) return;
    const std::vector<std::uint16_t> present = std::move(roll_call_->present);
    roll_call_.reset();
    // The committer is the admin present with the lowest roster id, else the lowest roster id
    // present; every member reaches the same answer from the same profiles.
    std::optional<std::pair<int, std::uint16_t>> best;
    for (const auto& e : roster_) {
        if (std::find(present.begin(), present.end(), e.roster_id) == present.end()) continue;
        const std::pair<int, std::uint16_t> rank{e.admin == 1 ? 0 : 1, e.roster_id};
        if (!best || rank < *best) best = rank;
    }
    if (!best || best->second != roster_id_) return;
    std::vector<RosterEntry> roster;
    std::vector<crypto::Key32> keys;
    for (std::size_t i = 0; i < roster_.size(); ++i) {
        if (std::find(present.begin(), present.end(), roster_[i].roster_id) == present.end()) continue;
        roster.push_back(roster_[i]);
        keys.push_back(join_keys_[i]);
    }
    if (roster.size() == roster_.size()) return;
    (void)send_commit(std::move(roster), std::move(keys), epoch_ + 1, transcript_, now, out);
}

void RoomMember::commit_pending(std::int64_t now, std::vector<ControlMessage>& out) {
    if (!admitted_ || in_flight_ || waiting_.empty()) return;
    std::vector<RosterEntry> roster = roster_;
    std::vector<crypto::Key32> keys = join_keys_;
    for (const auto& waiting : waiting_) {
        const crypto::Key32& signing = waiting.first;   // named, not bound: lambdas capture it
        const Waiting& w = waiting.second;
        auto it = std::find_if(roster.begin(), roster.end(), [&](const RosterEntry& e) { return e.signing_key == signing; });
        if (it != roster.end() && it->noise_key == w.join.noise_key) {
            keys[static_cast<std::size_t>(it - roster.begin())] = w.join.join_key;   // same member, new run
            continue;
        }
        if (it != roster.end()) {
            // The same member from another device key: only an admin may drop the old entry.
            if (!admin_) continue;
            keys.erase(keys.begin() + (it - roster.begin()));
            roster.erase(it);
        }
        if (roster.size() >= max_roster_entries) continue;
        // Everyone admitted holds the room secret, so everyone may commit a departure: when the
        // first member leaves, the others can still take the key away from those who left.
        roster.push_back({next_roster_id(roster), signing, w.join.noise_key, 1});
        keys.push_back(w.join.join_key);
    }
    (void)send_commit(std::move(roster), std::move(keys), epoch_ + 1, transcript_, now, out);
}

bool RoomMember::send_commit(std::vector<RosterEntry> roster, std::vector<crypto::Key32> join_keys,
                             std::uint64_t epoch, const crypto::Digest32& prev_transcript, std::int64_t now,
                             std::vector<ControlMessage>& out) {
    // Both are fresh for each commit. The voice key is not stored here: we too get it by opening
    // the commit in on_commit.
    auto dh_private = random_key();
    auto voice_key = random_key();
    if (!dh_private || !voice_key) return false;
    Commit c;
    c.room_id = room_.room_id;
    c.epoch = epoch;
    c.commit_key = signing_key_;
    c.commit_dh_key = crypto::x25519_public_key(*dh_private);
    c.prev_transcript = prev_transcript;
    c.roster = std::move(roster);
    for (const auto& e : c.roster) c.member_sigs.push_back({e.roster_id, {}, {}});
    // Sealing comes before hashing and signing, so that the signature is made over the finished
    // commit.
    if (!seal_voice_key(room_, c, *dh_private, join_keys, *voice_key)) return false;
    // Our own entry carries our signature over the roster; the server relays the others' zero
    // signatures unchecked, and members rely on the commit signature and the key wraps instead.
    const auto hash = roster_hash(c);
    for (auto& s : c.member_sigs) {
        // The search succeeds for each s, as member_sigs was built from this same roster, so e
        // needs no end check.
        auto e = std::find_if(c.roster.begin(), c.roster.end(), [&](const RosterEntry& r) { return r.roster_id == s.roster_id; });
        if (e->signing_key == signing_key_) s.signature = crypto::ed25519_sign(identity_.signing_seed, hash);
    }
    sign_commit(c, identity_.signing_seed);
    out.push_back(std::move(c));
    in_flight_ = {{epoch, now}};
    return true;
}

void RoomMember::on_commit(const Commit& c, std::vector<ControlMessage>& out) {
    if (admitted_ && c.epoch <= epoch_) return;   // old or repeated
    if (!crypto::ed25519_verify(c.commit_key, c.commit_sig, commit_digest(c, roster_hash(c)))) return;
    if (in_flight_ && in_flight_->first <= c.epoch) in_flight_.reset();
    auto mine = std::find_if(c.roster.begin(), c.roster.end(),
                             [&](const RosterEntry& e) { return e.signing_key == signing_key_ && e.noise_key == noise_key_; });
    if (mine == c.roster.end()) {
        if (admitted_) {
            admitted_ = false;
            removed_ = true;
            roll_call_.reset();
            heard_.clear();
            news_.push_back("removed from the room at epoch " + std::to_string(c.epoch));
        }
        return;
    }
    const auto index = static_cast<std::size_t>(mine - c.roster.begin());
    auto key = open_voice_key(room_, c, index, join_key_, join_private_);
    if (!key) return;   // not made by a holder of the room secret, or not for this run
    const bool was_admitted = admitted_;
    admitted_ = true;
    removed_ = false;
    epoch_ = c.epoch;
    roster_ = c.roster;
    join_keys_ = commit_join_keys(c);
    transcript_ = commit_transcript(c);
    roster_id_ = mine->roster_id;
    admin_ = mine->admin == 1;
    voice_key_ = *key;
    sealer_.set_key(epoch_, roster_id_, *key);
    opener_.add_key(epoch_, *key);
    roll_call_.reset();
    std::erase_if(heard_, [&](const auto& h) {
        return std::none_of(c.roster.begin(), c.roster.end(), [&](const RosterEntry& e) { return e.roster_id == h.first; });
    });
    for (const auto& e : c.roster) {
        auto w = waiting_.find(e.signing_key);
        if (w != waiting_.end() && w->second.join.noise_key == e.noise_key) waiting_.erase(w);
    }
    news_.push_back(std::string(was_admitted ? "epoch " : "admitted at epoch ") + std::to_string(epoch_) + ", " +
                    std::to_string(roster_.size()) + (roster_.size() == 1 ? " member" : " members"));
    send_profile(out);   // the newcomers learn our name, everyone our presence in this epoch
}

std::string RoomMember::name_of(std::uint16_t roster_id) const {
    if (roster_id == roster_id_ && admitted_ && !name_.empty()) return name_;
    auto h = heard_.find(roster_id);
    if (h != heard_.end() && !h->second.name.empty()) return h->second.name;
    return "member " + std::to_string(roster_id);
}

bool RoomMember::has_name(std::uint16_t roster_id) const {
    if (roster_id == roster_id_ && admitted_) return !name_.empty();
    auto h = heard_.find(roster_id);
    return h != heard_.end() && !h->second.name.empty();
}

std::uint16_t RoomMember::roster_id_of_cid(std::uint32_t cid) const {
    if (cid == 0) return 0;
    if (cid == cid_ && admitted_) return roster_id_;
    for (const auto& [rid, h] : heard_) {
        if (h.cid == cid) return rid;
    }
    return 0;
}

// The swap empties news_, so each line is handed out once.
std::vector<std::string> RoomMember::take_news() {
    std::vector<std::string> out;
    out.swap(news_);
    return out;
}

}  // namespace mirantel::client
