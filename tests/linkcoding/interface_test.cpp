/*
 * Checks the flat functions that create, drive and destroy a receiver and a sender through untyped
 * handles. Tests set up handles from the voice configuration, vary an argument or a configuration
 * field, and compare the returned status, which must be exact in most cases. Where a status cannot
 * show enough, from_handle turns the handle back into its typed wrapper: existing() looks for the
 * working object without making one, while object() makes it when absent. The order of calls
 * therefore matters, because asking for object() ends the idle state that some tests are about,
 * and references obtained this way must not outlive the destroy call.
 */
#include "linkcoding/rlc.h"
#include "proto/link_pair.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "linkcoding/lazy_handles.h"
#include "linkcoding/sender.h"

namespace mirantel::linkcoding {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Owns a handle for the length of a test.
struct Handles {
    // Null until create succeeds. If creation fails, the destructor passes null on to the destroy
    // functions, which ignore it.
    void* receiver = nullptr;
    void* sender = nullptr;
    Handles() {
        const RlcReceiverConfig rc = voice_receiver_config(default_link_mode);
        const RlcSenderConfig sc = voice_sender_config(default_link_mode);
        // Fatal assertions return from the enclosing function and cannot be used in a constructor,
        // so a failed creation is only recorded here and the test body still runs. A test that
        // reads through a handle directly has to check it for null first.
        EXPECT_EQ(rlc_receiver_create(&rc, &receiver), RLC_OK);
        EXPECT_EQ(rlc_sender_create(&sc, &sender), RLC_OK);
    }
    ~Handles() {
        rlc_receiver_destroy(receiver);
        rlc_sender_destroy(sender);
    }
    // Makes the working object on first use, so a test that checks for its absence must go through
    // existing() instead.
    RlcSender& sender_object() { return from_handle<SenderHandle>(sender)->object(); }
};

// A non-null marker that is no real object. Preloading an out-parameter with it shows that a
// failing create really writes null, which a variable already holding null could not show.
void* const poison = reinterpret_cast<void*>(0x1);

TEST(Interface, HandlesStartWithTheirTag) {
    Handles h;
    // Fatal, because the copies below read through both handles.
    ASSERT_NE(h.receiver, nullptr);
    ASSERT_NE(h.sender, nullptr);
    std::uint32_t word;
    // The first four bytes are copied raw, so the comparison is in the host's byte order. The two
    // tags differ in a single byte, 0x52 against 0x53, and that is enough to tell a receiver from
    // a sender.
    std::memcpy(&word, h.receiver, 4);
    EXPECT_EQ(word, 0x53455231u);
    std::memcpy(&word, h.sender, 4);
    EXPECT_EQ(word, 0x53455331u);
    // Casting to the base class would shift the pointer if TaggedObject did not sit at offset
    // zero. Equality shows that no shift happens, so the tag can be read from an untyped handle
    // before its kind is known.
    EXPECT_EQ(h.sender, static_cast<void*>(static_cast<TaggedObject*>(from_handle<SenderHandle>(h.sender))))
        << "the handle is the start of the block";
}

TEST(Interface, WorkingObjectsAreMadeOnlyWhenAStreamCarriesData) {
    Handles h;
    auto* receiver = from_handle<ReceiverHandle>(h.receiver);
    auto* sender = from_handle<SenderHandle>(h.sender);
    std::uint8_t buf[2048];
    std::uint32_t len = 0;
    RlcAduInfo info{};
    // Must be set before polling: a wrong size would give RLC_INVALID and hide the RLC_NONE
    // expected below.
    info.struct_size = sizeof info;
    // What an idle session's pair goes through: the ratio bound, ticks, polls.
    EXPECT_EQ(rlc_sender_set_max_ratio(h.sender, 0.5), RLC_OK);
    // Runs 100 rounds, at times 1,000 to 199,000 in steps of 2,000. In each one the tick succeeds
    // and the three polls find nothing.
    for (std::uint64_t t = 1000; t < 200'000; t += 2000) {
        EXPECT_EQ(rlc_sender_tick(h.sender, t), RLC_OK);
        EXPECT_EQ(rlc_receiver_poll_feedback(h.receiver, t, buf, sizeof buf, &len), RLC_NONE);
        EXPECT_EQ(rlc_receiver_poll_adu(h.receiver, &info, buf, sizeof buf), RLC_NONE);
        EXPECT_EQ(rlc_sender_poll_packet(h.sender, buf, sizeof buf, &len), RLC_NONE);
    }
    // existing() is used because object() would create the very thing whose absence is being
    // checked.
    EXPECT_EQ(receiver->existing(), nullptr);
    EXPECT_EQ(sender->existing(), nullptr);

    const Bytes frame(60, 7);
    // The time continues after the last tick at 199,000, and the deadline lies after it, since a
    // deadline not later than now would be refused as stale.
    EXPECT_EQ(rlc_sender_send_adu(h.sender, frame.data(), 60, 500'000, 200'000), RLC_OK);
    // Fatal, because the packet left in buf is what the receiver is given next.
    ASSERT_EQ(rlc_sender_poll_packet(h.sender, buf, sizeof buf, &len), RLC_OK);
    EXPECT_NE(sender->existing(), nullptr);
    EXPECT_GE(rlc_receiver_input(h.receiver, buf, len, 200'000), 0);
    EXPECT_NE(receiver->existing(), nullptr);
}

TEST(Interface, ALateWorkingObjectBehavesAsOneMadeAtCreation) {
    // Two senders with one stream id and the same calls; one has its working object made at
    // once, the other at its first frame. Ratio bound, ratio evaluation clock and every packet
    // must agree.
    RlcSenderConfig sc = voice_sender_config(default_link_mode);
    // With 0 in the record each sender would draw its own id. The id is written into each packet
    // header, so the byte comparison below needs a fixed one.
    sc.stream_id = 0x01020304;
    void* early = nullptr;
    void* late = nullptr;
    ASSERT_EQ(rlc_sender_create(&sc, &early), RLC_OK);
    ASSERT_EQ(rlc_sender_create(&sc, &late), RLC_OK);
    (void)from_handle<SenderHandle>(early)->object();
    // Both senders go through the same 19 ticks, at 1,000 to 127,000. For the late one these calls
    // must be remembered in some form, because its working object does not exist yet.
    for (void* s : {early, late}) {
        EXPECT_EQ(rlc_sender_set_max_ratio(s, 0.5), RLC_OK);
        for (std::uint64_t t = 1000; t < 130'000; t += 7000) EXPECT_EQ(rlc_sender_tick(s, t), RLC_OK);
    }
    // Guards the premise of the test: had the ticks already made this object, the rest would
    // compare two objects made early.
    ASSERT_EQ(from_handle<SenderHandle>(late)->existing(), nullptr);
    const Bytes frame(300, 9);
    // Gives 14 rounds, at 131,000 to 391,000. Each sends one frame and then compares everything
    // both senders put out, so a difference is reported with the time at which it first appears.
    for (std::uint64_t t = 131'000; t < 400'000; t += 20'000) {
        std::vector<Bytes> sent[2];
        for (int i = 0; i < 2; ++i) {
            void* s = i == 0 ? early : late;
            EXPECT_EQ(rlc_sender_send_adu(s, frame.data(), 300, t + 240'000, t), RLC_OK);
            // Ticks before draining, so that any packet the tick itself causes is part of the
            // comparison.
            EXPECT_EQ(rlc_sender_tick(s, t + 3000), RLC_OK);
            std::uint8_t buf[2048];
            std::uint32_t len = 0;
            while (rlc_sender_poll_packet(s, buf, sizeof buf, &len) == RLC_OK) sent[i].emplace_back(buf, buf + len);
        }
        // Compares the number of packets, their order and their bytes, header included.
        EXPECT_EQ(sent[0], sent[1]) << t;
        // Two senders that produced nothing would also compare equal.
        EXPECT_FALSE(sent[0].empty());
    }
    // Both working objects exist by now, so object() only returns them. The references are valid
    // only until the destroy calls below.
    RlcSender& a = from_handle<SenderHandle>(early)->object();
    RlcSender& b = from_handle<SenderHandle>(late)->object();
    EXPECT_EQ(a.max_ratio(), b.max_ratio());
    EXPECT_EQ(a.ratio(), b.ratio());
    rlc_sender_destroy(early);
    rlc_sender_destroy(late);
}

TEST(Interface, EngineValuesCreateBothObjects) {
    // Both symbol sizes are tried with the same value on the two sides of the link.
    for (std::uint16_t symbol_size : {std::uint16_t{112}, std::uint16_t{80}}) {
        RlcReceiverConfig rc = voice_receiver_config(default_link_mode);
        RlcSenderConfig sc = voice_sender_config(default_link_mode);
        rc.symbol_size = sc.symbol_size = symbol_size;
        void* r = poison;
        void* s = poison;
        EXPECT_EQ(rlc_receiver_create(&rc, &r), RLC_OK);
        EXPECT_EQ(rlc_sender_create(&sc, &s), RLC_OK);
        EXPECT_EQ(rlc_sender_set_max_ratio(s, 0.5), RLC_OK);
        // The id is asked of the wrapper, so it is available without going through object().
        EXPECT_NE(from_handle<SenderHandle>(s)->stream_id(), 0u) << "drawn when the record holds 0";
        rlc_receiver_destroy(r);
        rlc_sender_destroy(s);
    }
}

TEST(Interface, ConfiguredStreamIdIsUsed) {
    RlcSenderConfig sc = voice_sender_config(default_link_mode);
    sc.stream_id = 0xABCDEF01;
    void* s = nullptr;
    ASSERT_EQ(rlc_sender_create(&sc, &s), RLC_OK);
    EXPECT_EQ(from_handle<SenderHandle>(s)->stream_id(), 0xABCDEF01u);
    rlc_sender_destroy(s);
}

TEST(Interface, ReceiverConfigRules) {
    // A row is one change to a fresh voice configuration, so a refusal can be traced to that
    // change alone.
    struct Case {
        const char* name;
        std::function<void(RlcReceiverConfig&)> change;
        std::int32_t status;
    };
    // The neighbours 31 and 33 are both refused, so the record size is matched exactly and not as
    // a minimum. The smallest memory limit is twice the window in bytes: 2 x 16 x 112 = 3584
    // passes and 3583 gives RLC_LIMIT. In the last row the product is 2 x 65536 x 65535 =
    // 8,589,803,520, which does not fit in 32 bits and must be computed in a wider type. A window
    // of 65537 is out of range and gives RLC_INVALID, not RLC_LIMIT.
    const Case cases[] = {
        {"struct_size 31", [](auto& c) { c.struct_size = 31; }, RLC_INVALID},
        {"struct_size 33", [](auto& c) { c.struct_size = 33; }, RLC_INVALID},
        {"struct_size 0", [](auto& c) { c.struct_size = 0; }, RLC_INVALID},
        {"symbol_size 0", [](auto& c) { c.symbol_size = 0; }, RLC_INVALID},
        {"field_degree 2", [](auto& c) { c.field_degree = 2; }, RLC_INVALID},
        {"field_degree 0", [](auto& c) { c.field_degree = 0; }, RLC_INVALID},
        {"field_degree 1", [](auto& c) { c.field_degree = 1; }, RLC_OK},
        {"window 0", [](auto& c) { c.window_symbols = 0; }, RLC_INVALID},
        {"window 65537", [](auto& c) { c.window_symbols = 65537; c.memory_limit_bytes = 0; }, RLC_INVALID},
        {"window 65536 with the default limit", [](auto& c) { c.window_symbols = 65536; c.memory_limit_bytes = 0; },
         RLC_OK},
        {"feedback defaults", [](auto& c) { c.feedback_every_packets = 0; c.feedback_interval_us = 0; }, RLC_OK},
        {"limit exactly 2 x W x E", [](auto& c) { c.memory_limit_bytes = 2 * 16 * 112; }, RLC_OK},
        {"limit one below 2 x W x E", [](auto& c) { c.memory_limit_bytes = 2 * 16 * 112 - 1; }, RLC_LIMIT},
        {"default limit below 2 x W x E",
         [](auto& c) { c.window_symbols = 65536; c.symbol_size = 65535; c.memory_limit_bytes = 0; }, RLC_LIMIT},
    };
    for (const Case& c : cases) {
        RlcReceiverConfig config = voice_receiver_config(default_link_mode);
        c.change(config);
        void* handle = poison;
        EXPECT_EQ(rlc_receiver_create(&config, &handle), c.status) << c.name;
        if (c.status != RLC_OK) {
            EXPECT_EQ(handle, nullptr) << c.name;
        }
        // Reached for refused rows too, where the handle is null and the call does nothing.
        rlc_receiver_destroy(handle);
    }
}

TEST(Interface, SenderConfigRules) {
    // Comparisons with NaN are false, so a check written as "below the minimum or above the
    // maximum" would let it through. The NaN rows make sure that the ratio checks do not have that
    // form.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::function<void(RlcSenderConfig&)> change;
        std::int32_t status;
    };
    // Boundaries come in pairs, the last accepted value and one just outside. The sender's window
    // ends at 4095, far below the receiver's 65536. Only the low three flag bits are defined, and
    // 0x83 shows that valid low bits do not excuse a set high bit. The size 32 row is the
    // receiver's record size, so handing over the wrong kind of record is refused.
    const Case cases[] = {
        {"struct_size 79", [](auto& c) { c.struct_size = 79; }, RLC_INVALID},
        {"struct_size 81", [](auto& c) { c.struct_size = 81; }, RLC_INVALID},
        {"struct_size 0", [](auto& c) { c.struct_size = 0; }, RLC_INVALID},
        {"struct_size 32", [](auto& c) { c.struct_size = 32; }, RLC_INVALID},
        {"symbol_size 0", [](auto& c) { c.symbol_size = 0; }, RLC_INVALID},
        {"window 0", [](auto& c) { c.window_symbols = 0; }, RLC_INVALID},
        {"window 4095", [](auto& c) { c.window_symbols = 4095; }, RLC_OK},
        {"window 4096", [](auto& c) { c.window_symbols = 4096; }, RLC_INVALID},
        {"field_degree 1", [](auto& c) { c.field_degree = 1; }, RLC_OK},
        {"field_degree 4", [](auto& c) { c.field_degree = 4; }, RLC_INVALID},
        {"dt 0", [](auto& c) { c.density_threshold = 0; }, RLC_OK},
        {"dt 16", [](auto& c) { c.density_threshold = 16; }, RLC_INVALID},
        {"flags 7", [](auto& c) { c.flags = 7; }, RLC_OK},
        {"flags bit 3", [](auto& c) { c.flags = 8; }, RLC_INVALID},
        {"flags bit 7", [](auto& c) { c.flags = 0x83; }, RLC_INVALID},
        {"reserved 1", [](auto& c) { c.reserved = 1; }, RLC_INVALID},
        {"retained default", [](auto& c) { c.retained_packets = 0; }, RLC_OK},
        {"repair_ratio 8", [](auto& c) { c.repair_ratio = 8; }, RLC_OK},
        {"repair_ratio 8.001", [](auto& c) { c.repair_ratio = 8.001; }, RLC_INVALID},
        {"repair_ratio -0.0001", [](auto& c) { c.repair_ratio = -0.0001; }, RLC_INVALID},
        {"repair_ratio NaN", [&](auto& c) { c.repair_ratio = nan; }, RLC_INVALID},
        {"repair_spread 1", [](auto& c) { c.repair_spread = 1; }, RLC_OK},
        {"repair_spread 1.5", [](auto& c) { c.repair_spread = 1.5; }, RLC_INVALID},
        {"repair_spread NaN", [&](auto& c) { c.repair_spread = nan; }, RLC_INVALID},
        {"boost_ratio 8", [](auto& c) { c.boost_ratio = 8; }, RLC_OK},
        {"boost_ratio infinity", [&](auto& c) { c.boost_ratio = inf; }, RLC_INVALID},
        {"boost_ratio NaN", [&](auto& c) { c.boost_ratio = nan; }, RLC_INVALID},
        {"boost_rtt_fraction 100", [](auto& c) { c.boost_rtt_fraction = 100; }, RLC_OK},
        {"boost_rtt_fraction 100.5", [](auto& c) { c.boost_rtt_fraction = 100.5; }, RLC_INVALID},
        {"boost_rtt_fraction -1", [](auto& c) { c.boost_rtt_fraction = -1; }, RLC_INVALID},
        {"boost_rtt_fraction NaN", [&](auto& c) { c.boost_rtt_fraction = nan; }, RLC_INVALID},
        {"queue_delay_limit -1", [](auto& c) { c.queue_delay_limit_us = -1; }, RLC_INVALID},
        {"queue_delay_limit 0", [](auto& c) { c.queue_delay_limit_us = 0; }, RLC_OK},
        {"time defaults", [](auto& c) { c.initial_rtt_us = 0; c.min_rtt_window_us = 0; }, RLC_OK},
    };
    for (const Case& c : cases) {
        RlcSenderConfig config = voice_sender_config(default_link_mode);
        c.change(config);
        void* handle = poison;
        EXPECT_EQ(rlc_sender_create(&config, &handle), c.status) << c.name;
        if (c.status != RLC_OK) {
            EXPECT_EQ(handle, nullptr) << c.name;
        }
        rlc_sender_destroy(handle);
    }
}

TEST(Interface, DefaultsAreFilledIn) {
    RlcSenderConfig sc = voice_sender_config(default_link_mode);
    // Zero in these four fields asks for the built-in default.
    sc.retained_packets = 0;
    sc.boost_rtt_fraction = 0;
    sc.initial_rtt_us = 0;
    sc.min_rtt_window_us = 0;
    void* s = nullptr;
    ASSERT_EQ(rlc_sender_create(&sc, &s), RLC_OK);
    // A reference into the object behind the handle, so it is read before the destroy call.
    const SenderSettings& settings = from_handle<SenderHandle>(s)->settings();
    EXPECT_EQ(settings.retained_packets, 8192u);
    // Compared exactly: a value that had passed through a float would no longer equal the double
    // 0.3.
    EXPECT_EQ(settings.boost_rtt_fraction, 0.3);
    EXPECT_EQ(settings.initial_rtt_us, 100000u);
    EXPECT_EQ(settings.min_rtt_window_us, 10000000u);
    rlc_sender_destroy(s);
}

TEST(Interface, NullArgumentsOfCreate) {
    const RlcReceiverConfig rc = voice_receiver_config(default_link_mode);
    const RlcSenderConfig sc = voice_sender_config(default_link_mode);
    void* handle = poison;
    // Without an out-parameter there is nowhere to store a handle, so the call is refused even
    // though the configuration is good.
    EXPECT_EQ(rlc_receiver_create(&rc, nullptr), RLC_INVALID);
    EXPECT_EQ(rlc_sender_create(&sc, nullptr), RLC_INVALID);
    EXPECT_EQ(rlc_receiver_create(nullptr, &handle), RLC_INVALID);
    EXPECT_EQ(handle, nullptr);
    // The call above has set the variable to null, so it needs the marker again for the next check
    // to mean anything.
    handle = poison;
    EXPECT_EQ(rlc_sender_create(nullptr, &handle), RLC_INVALID);
    EXPECT_EQ(handle, nullptr);
}

TEST(Interface, EveryEntryPointRefusesNullAndOtherKindHandles) {
    Handles h;
    std::uint8_t buffer[64];
    std::uint32_t length = 0;
    RlcAduInfo info{};
    info.struct_size = 16;
    // The remaining 19 bytes are zero. One array serves as packet, frame and feedback, because
    // only the handle check matters here.
    const std::uint8_t packet[20] = {1};
    // Valid arguments otherwise, so only the handle can cause the refusal.
    std::vector<std::pair<const char*, std::function<std::int32_t(void*)>>> receiver_calls = {
        {"rlc_receiver_input", [&](void* x) { return rlc_receiver_input(x, packet, sizeof packet, 1); }},
        {"rlc_receiver_poll_feedback", [&](void* x) { return rlc_receiver_poll_feedback(x, 1, buffer, 64, &length); }},
        {"rlc_receiver_poll_adu", [&](void* x) { return rlc_receiver_poll_adu(x, &info, buffer, 64); }},
    };
    std::vector<std::pair<const char*, std::function<std::int32_t(void*)>>> sender_calls = {
        {"rlc_sender_send_adu", [&](void* x) { return rlc_sender_send_adu(x, packet, 10, 100, 1); }},
        {"rlc_sender_input_feedback", [&](void* x) { return rlc_sender_input_feedback(x, packet, 20, 1); }},
        {"rlc_sender_poll_packet", [&](void* x) { return rlc_sender_poll_packet(x, buffer, 64, &length); }},
        {"rlc_sender_set_max_ratio", [&](void* x) { return rlc_sender_set_max_ratio(x, 1.0); }},
        {"rlc_sender_tick", [&](void* x) { return rlc_sender_tick(x, 1); }},
    };
    for (auto& [name, call] : receiver_calls) {
        EXPECT_EQ(call(nullptr), RLC_BAD_HANDLE) << name;
        // The sender is a live object, so only its tag can give it away.
        EXPECT_EQ(call(h.sender), RLC_BAD_HANDLE) << name;
        // Any other status will do: whether the arguments lead to a result depends on the call,
        // but the handle itself must be accepted.
        EXPECT_NE(call(h.receiver), RLC_BAD_HANDLE) << name;
    }
    for (auto& [name, call] : sender_calls) {
        EXPECT_EQ(call(nullptr), RLC_BAD_HANDLE) << name;
        EXPECT_EQ(call(h.receiver), RLC_BAD_HANDLE) << name;
        EXPECT_NE(call(h.sender), RLC_BAD_HANDLE) << name;
    }

    // The destroy functions ignore null and the other kind: both objects stay usable.
    rlc_receiver_destroy(nullptr);
    rlc_sender_destroy(nullptr);
    // If either call released the object of the other kind, the two calls below would use freed
    // memory and the destructor of Handles would free it again.
    rlc_receiver_destroy(h.sender);
    rlc_sender_destroy(h.receiver);
    EXPECT_EQ(rlc_sender_tick(h.sender, 2), RLC_OK);
    EXPECT_EQ(rlc_receiver_poll_adu(h.receiver, &info, buffer, 64), RLC_NONE);
}

TEST(Interface, MaxRatioAcceptsOnlyFiniteNonNegativeValues) {
    Handles h;
    RlcSender& sender = h.sender_object();
    // The bound in force before any call to set it.
    EXPECT_EQ(sender.max_ratio(), 8.0);
    ASSERT_EQ(rlc_sender_set_max_ratio(h.sender, 0.5), RLC_OK);
    // The last value is -1e-300, the smallest step here below zero. It shows that the sign is
    // tested without a tolerance.
    for (double bad : {-0.1, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN(), -0.0 - 1e-300}) {
        EXPECT_EQ(rlc_sender_set_max_ratio(h.sender, bad), RLC_INVALID) << bad;
        // A refused call leaves the earlier bound in place.
        EXPECT_EQ(sender.max_ratio(), 0.5) << bad;
    }
    EXPECT_EQ(rlc_sender_set_max_ratio(h.sender, 0.0), RLC_OK);
    EXPECT_EQ(sender.max_ratio(), 0.0);
    // Unlike repair_ratio in the configuration, which is refused above 8, the bound may be larger.
    EXPECT_EQ(rlc_sender_set_max_ratio(h.sender, 12.0), RLC_OK) << "no upper bound on the bound";
    EXPECT_EQ(sender.max_ratio(), 12.0);
}

TEST(Interface, PollPacketCopiesOrReportsTheSize) {
    Handles h;
    std::uint32_t length = 12345;
    std::uint8_t buffer[64];
    // The length pointer is required even though the buffer is large enough and the queue is
    // empty.
    EXPECT_EQ(rlc_sender_poll_packet(h.sender, buffer, sizeof buffer, nullptr), RLC_INVALID);
    EXPECT_EQ(rlc_sender_poll_packet(h.sender, buffer, sizeof buffer, &length), RLC_NONE);

    RlcSender& sender = h.sender_object();
    const Bytes body = {1, 2, 3, 4, 5, 6, 7};
    // Packets are queued directly on the working object so that their size is known: a 9-byte
    // header and 7 bytes of body make 16.
    sender.send_packet(PacketKind::source, body, 10);
    sender.send_packet(PacketKind::repair, body, 11);
    // A null buffer with capacity 0 works as a query for the size of the next packet.
    EXPECT_EQ(rlc_sender_poll_packet(h.sender, nullptr, 0, &length), RLC_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(rlc_sender_poll_packet(h.sender, buffer, 15, &length), RLC_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(sender.queue().size(), 2u) << "-3 keeps the packet";
    // A capacity of exactly 16 is enough, and the packet is removed once copied.
    ASSERT_EQ(rlc_sender_poll_packet(h.sender, buffer, 16, &length), RLC_OK);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(get_u32(buffer + 1), sender.stream_id());
    ASSERT_EQ(rlc_sender_poll_packet(h.sender, buffer, sizeof buffer, &length), RLC_OK);
    EXPECT_EQ(buffer[0], 2);
    // The header holds the kind in byte 0, the stream id in bytes 1 to 4 and the packet number in
    // bytes 5 to 8. Source and repair packets share one count from 0, so the repair packet is
    // number 1.
    EXPECT_EQ(get_u32(buffer + 5), 1u);
    EXPECT_EQ(rlc_sender_poll_packet(h.sender, buffer, sizeof buffer, &length), RLC_NONE);
}

TEST(Interface, SendAduArgumentStatuses) {
    Handles h;
    // One byte more than a 16-bit length can express. The buffer really has that size, so the
    // refusal is about the length alone.
    const Bytes frame(65536, 0x5A);
    struct Case {
        const char* name;
        const std::uint8_t* frame;
        std::uint32_t length;
        std::uint64_t deadline, now;
        std::int32_t status;
    };
    // The deadline must be strictly later than now. A frame takes 3 bytes besides its content, so
    // 8 x 112 - 2 = 894 bytes become 897 and need nine symbols of 112, one more than the window of
    // eight holds.
    const Case cases[] = {
        {"deadline equal to now", frame.data(), 10, 1000, 1000, RLC_STALE},
        {"deadline passed", frame.data(), 10, 999, 1000, RLC_STALE},
        {"65536 bytes", frame.data(), 65536, 2000, 1000, RLC_INVALID},
        {"null frame with a length", nullptr, 1, 2000, 1000, RLC_INVALID},
        {"more symbols than the window", frame.data(), 8 * 112 - 2, 2000, 1000, RLC_LIMIT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rlc_sender_send_adu(h.sender, c.frame, c.length, c.deadline, c.now), c.status) << c.name;
        // The rows share one sender, so a packet left behind by a refused frame would also show up
        // in the rows after it.
        EXPECT_TRUE(h.sender_object().queue().empty()) << c.name;
    }
}

TEST(Interface, ReceiverArgumentStatuses) {
    Handles h;
    std::uint8_t buffer[8];
    RlcAduInfo info{};
    info.struct_size = 12;
    EXPECT_EQ(rlc_receiver_poll_adu(h.receiver, &info, buffer, sizeof buffer), RLC_INVALID);
    EXPECT_EQ(rlc_receiver_poll_adu(h.receiver, nullptr, buffer, sizeof buffer), RLC_INVALID);
    info.struct_size = 16;
    // The same call succeeds with size 16, so the size was the reason for the first refusal.
    EXPECT_EQ(rlc_receiver_poll_adu(h.receiver, &info, buffer, sizeof buffer), RLC_NONE);
    EXPECT_EQ(rlc_receiver_poll_feedback(h.receiver, 5, buffer, sizeof buffer, nullptr), RLC_INVALID);

    // Kind 4 is feedback, which belongs to the sender's input and is refused here at any length.
    const std::uint8_t feedback_kind[30] = {4};
    EXPECT_EQ(rlc_receiver_input(h.receiver, nullptr, 20, 1), RLC_INVALID);
    EXPECT_EQ(rlc_receiver_input(h.receiver, feedback_kind, sizeof feedback_kind, 1), RLC_INVALID);
    EXPECT_EQ(rlc_receiver_input(h.receiver, feedback_kind, 9, 1), RLC_INVALID);
}

TEST(Interface, FeedbackForAnotherStreamOrMalformed) {
    Handles h;
    Bytes fb(25, 0);
    fb[0] = 4;
    // Unsigned addition wraps, so the result differs from the sender's id even when that is the
    // largest value.
    const std::uint32_t other = h.sender_object().stream_id() + 1;
    put_u32(fb.data() + 1, other);
    // At 25 bytes the packet gets as far as the stream comparison. One byte less gives RLC_INVALID
    // although the stream is still the wrong one, so the form is judged before the id.
    EXPECT_EQ(rlc_sender_input_feedback(h.sender, fb.data(), 25, 1), RLC_STALE);
    EXPECT_EQ(rlc_sender_input_feedback(h.sender, fb.data(), 24, 1), RLC_INVALID);
    EXPECT_EQ(rlc_sender_input_feedback(h.sender, nullptr, 25, 1), RLC_INVALID);
}

}  // namespace
}  // namespace mirantel::linkcoding
