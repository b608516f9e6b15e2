// server/session_heap.h -- the session table's timer structures: sessions by a time, and sets of
// sessions, each session knowing its places in them (Session::slots). Touched only under the
// engine lock.
#pragma once

#include "server/indexed_heap.h"
#include "server/session.h"

namespace mirantel {

// Sessions by a time, earliest first.
using SessionHeap = IndexedHeap<Session, TimerSlots>;
// Sessions in no particular order, each at most once.
using SessionSet = IndexedSet<Session, TimerSlots>;

}  // namespace mirantel
