// proto/replay.h -- replay protection: the 128-packet receive window of a transport key, and the
// per-engine cache of the last handshake timestamp of every client static key.
// One thread only; default-constructed objects are empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "proto/crypto.h"

namespace mirantel {

inline constexpr std::uint64_t replay_window_size = 128;

// Sliding window over the highest received counter and the 127 below it. Checking and marking
// are separate so that the window changes only after a packet's tag verified.
class ReplayWindow {
public:
    // The full 64-bit counter nearest to the highest one seen whose low 32 bits are `low`;
    // nullopt when that value would fall outside the 64-bit range.
    [[nodiscard]] std::optional<std::uint64_t> rebuild(std::uint32_t low) const noexcept;
    // True when `counter` is neither too old nor already marked.
    [[nodiscard]] bool fresh(std::uint64_t counter) const noexcept;
    // Records an authentic packet; `counter` must have passed fresh().
    void mark(std::uint64_t counter) noexcept;

    bool seen() const noexcept { return seen_; }
    std::uint64_t highest() const noexcept { return highest_; }

private:
    std::uint64_t low_word_ = 0;    // offsets 0..63 below highest_
    std::uint64_t high_word_ = 0;   // offsets 64..127
    std::uint64_t highest_ = 0;
    bool seen_ = false;
};

// Keyed hash for 32-byte keys chosen by clients; the seed keeps bucket collisions unpredictable.
struct Key32Hash {
    std::uint64_t seed = 0;
    std::size_t operator()(const crypto::Key32& key) const noexcept;
};

// The last accepted handshake timestamp per client static key, bounded in size: at most
// 65536 keys, oldest-updated first out, with a FIFO of (key, time) records that is compacted
// when it outgrows 131072 records.
class HandshakeReplayCache {
public:
    static constexpr std::size_t max_entries = 65536;
    static constexpr std::size_t max_queue_records = 131072;
    static constexpr std::int64_t replay_window_us = 600'000'000;   // 600 s

    explicit HandshakeReplayCache(std::uint64_t hash_seed = 0);

    // True when `key` had a handshake accepted less than 600 s before `now` whose timestamp is
    // at least `timestamp` (the new one did not increase).
    [[nodiscard]] bool is_replay(const crypto::Key32& key, std::uint64_t timestamp, std::int64_t now) const;
    // Stores (timestamp, now) for `key`, evicting the oldest entries first when full.
    void record(const crypto::Key32& key, std::uint64_t timestamp, std::int64_t now);

    std::size_t size() const noexcept { return map_.size(); }
    std::size_t queue_size() const noexcept { return queue_.size(); }
    bool contains(const crypto::Key32& key) const { return map_.count(key) != 0; }

private:
    struct Entry {
        std::uint64_t timestamp;
        std::int64_t time;
    };
    struct Record {
        crypto::Key32 key;
        std::int64_t time;
    };
    void evict_for_insert();
    void push_record(const crypto::Key32& key, std::int64_t time);
    bool record_is_live(const Record& r) const;

    std::unordered_map<crypto::Key32, Entry, Key32Hash> map_;
    std::deque<Record> queue_;
};

}  // namespace mirantel
