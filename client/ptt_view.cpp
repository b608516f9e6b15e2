/*
 * Copies the room's membership and floor state into a RoomSnapshot and renders it as JSON lines or
 * as terminal text. snapshot_of is the one place that reads RoomMember and FloorView; the rest
 * works on the copy alone. EventLog::update compares each snapshot with the one it kept before, so
 * snapshots must come in time order.
 */
#include "client/ptt_view.h"

#include "client/room_member.h"
#include "client/room_session.h"
#include "proto/diag_format.h"

namespace mirantel::client {
namespace {

// A missing name becomes a bare null, which scripts can tell from an empty string, written as a
// pair of quotes.
void add_string(std::string& out, const std::optional<std::string>& s) {
    if (!s) {
        out += "null";
        return;
    }
    out += '"';
    diag::append_json_escaped(*s, out);
    out += '"';
}

template <class T>
void add_number(std::string& out, const std::optional<T>& n) {
    out += n ? std::to_string(*n) : "null";
}

std::string members_json(const std::vector<MemberShown>& members) {
    std::string out = "[";
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        out += "{\"id\":" + std::to_string(members[i].id) + ",\"name\":";
        add_string(out, members[i].name);
        out += '}';
    }
    return out + "]";
}

// holder can be null while held is true: the floor is taken, but the holder's session has no known
// roster id yet.
std::string floor_json(const RoomSnapshot& s) {
    std::string out = "{\"event\":\"floor\",\"holder\":";
    add_number(out, s.holder);
    out += ",\"holder_name\":";
    add_string(out, s.holder_name);
    out += ",\"queue\":";
    add_number(out, s.queue);
    out += ",\"held\":";
    out += s.floor_held ? "true" : "false";
    return out + "}\n";
}

}  // namespace

std::string EventLog::update(const RoomSnapshot& now) {
    std::string out;
    if (!last_) {
        out += "{\"event\":\"joined\",\"epoch\":" + std::to_string(now.epoch) + ",\"members\":" +
               members_json(now.members) + "}\n";
    } else {
        // Ids are compared by position, so a changed order counts as a change too. The size test
        // comes first and keeps the index inside both lists.
        bool same_ids = now.members.size() == last_->members.size();
        for (std::size_t i = 0; same_ids && i < now.members.size(); ++i) same_ids = now.members[i].id == last_->members[i].id;
        if (now.epoch != last_->epoch || !same_ids) {
            out += "{\"event\":\"epoch\",\"epoch\":" + std::to_string(now.epoch) + ",\"members\":" +
                   members_json(now.members) + "}\n";
        }
        // Reports names that are new or changed; a name that disappears gives no line. A member
        // who arrives with a name already known appears both in the epoch line and here.
        for (const auto& m : now.members) {
            if (!m.name) continue;
            bool known = false;
            for (const auto& old : last_->members) known |= old.id == m.id && old.name == m.name;
            if (known) continue;
            out += "{\"event\":\"member\",\"id\":" + std::to_string(m.id) + ",\"name\":";
            add_string(out, m.name);
            out += "}\n";
        }
    }
    // The test of last_ must stay first, since the others dereference it. The holder's name counts
    // as well, so a profile that arrives late gives a second floor line.
    const bool floor_changed = !last_ || now.floor_held != last_->floor_held || now.holder != last_->holder ||
                               now.holder_name != last_->holder_name || now.queue != last_->queue;
    // A free floor in the first snapshot is no news; a later release is, and is written with held
    // false.
    if (floor_changed && (last_ || now.floor_held)) out += floor_json(now);
    last_ = now;
    return out;
}

std::string EventLog::left() { return "{\"event\":\"left\"}\n"; }

std::string EventLog::hearing(std::uint16_t id, const std::optional<std::string>& name) {
    std::string out = "{\"event\":\"hearing\",\"id\":" + std::to_string(id) + ",\"name\":";
    add_string(out, name);
    return out + "}\n";
}

std::string EventLog::status(const std::string& state) {
    std::string out = "{\"event\":\"status\",\"state\":\"";
    diag::append_json_escaped(state, out);
    return out + "\"}\n";
}

RoomSnapshot snapshot_of(const RoomMember& m, const FloorView& f) {
    RoomSnapshot s;
    s.epoch = m.epoch();
    for (const auto& e : m.roster()) {
        MemberShown& shown = s.members.emplace_back();
        shown.id = e.roster_id;
        // name_of falls back to "member R", which would pass for a real name in the JSON, so
        // has_name is asked first.
        if (m.has_name(e.roster_id)) shown.name = m.name_of(e.roster_id);
    }
    s.floor_held = f.mine || f.holder_cid != 0;
    if (s.floor_held) {
        // Our own id needs no lookup. For others 0 means that no profile has named this session,
        // and holder stays empty.
        const std::uint16_t rid = f.mine ? m.roster_id() : m.roster_id_of_cid(f.holder_cid);
        if (rid != 0) {
            s.holder = rid;
            if (m.has_name(rid)) s.holder_name = m.name_of(rid);
        }
    }
    if (f.queue_position != 0 && !f.mine) s.queue = f.queue_position;
    return s;
}

std::string floor_wait_text(const RoomSnapshot& s) {
    std::string line = "waiting for the floor";
    if (s.holder_name || s.holder) {
        // *s.holder is reached only without a name, and then the condition above guarantees an id.
        line += " (" + (s.holder_name ? *s.holder_name : "member " + std::to_string(*s.holder)) + " talking)";
    }
    if (s.queue) line += ", #" + std::to_string(*s.queue) + " in queue";
    return line;
}

std::string members_text(const RoomSnapshot& s, std::uint16_t self) {
    std::string out;
    for (const auto& m : s.members) {
        if (!out.empty()) out += ", ";
        out += m.name ? *m.name : "member " + std::to_string(m.id);
        if (m.id == self) out += " (you)";
    }
    return out;
}

}  // namespace mirantel::client
