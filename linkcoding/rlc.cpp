// The flat entry points: handle and argument checks, then the objects. No exception leaves.
#include "linkcoding/rlc.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "linkcoding/lazy_handles.h"
#include "linkcoding/packet.h"
#include "linkcoding/receiver.h"
#include "linkcoding/sender.h"
#include "platform/clock.h"
#include "platform/random.h"

using mirantel::linkcoding::ReceiverHandle;
using mirantel::linkcoding::SenderHandle;
namespace lc = mirantel::linkcoding;

namespace {

// Allocation failures become -2, anything else -8.
template <class F>
std::int32_t guarded(F&& body) noexcept {
    try {
        // Every caller is itself noexcept, so an exception that got past this point would end the
        // process instead of reaching the C caller as a status.
        return body();
    } catch (const std::bad_alloc&) {
        return RLC_LIMIT;
    } catch (...) {
        return RLC_FAILURE;
    }
}

// A null pointer gives an empty span whatever the length. The entry points refuse null with a
// non-zero length first, so only null with 0 arrives here and is passed on as an empty packet.
std::span<const std::uint8_t> bytes(const std::uint8_t* p, std::uint32_t length) noexcept {
    return p == nullptr ? std::span<const std::uint8_t>{} : std::span<const std::uint8_t>{p, length};
}

// The platform's nondeterministic value and its monotonic clock: the only outside reads of the
// component, made once per sender at creation.
lc::StreamIdSample platform_stream_id_sample() noexcept {
    // draw_stream_id calls this again for each try, so a retry after a zero result works on a
    // fresh sample.
    return {mirantel::platform::nondeterministic_u32(), mirantel::platform::monotonic_ns()};
}

}  // namespace

extern "C" {

int32_t rlc_receiver_create(const RlcReceiverConfig* config, void** out_handle) noexcept {
    // This test comes first because the next statement writes through out_handle. From then on
    // every failure leaves the caller with a null handle, never an old value.
    if (out_handle == nullptr) return RLC_INVALID;
    *out_handle = nullptr;
    if (config == nullptr) return RLC_INVALID;
    return guarded([&] {
        lc::ReceiverSettings settings;
        // The handle is allocated only once the settings have passed, so a refused configuration
        // has nothing to release.
        if (const std::int32_t status = lc::check_receiver_config(*config, settings); status != RLC_OK) return status;
        *out_handle = lc::to_handle(new ReceiverHandle(settings));
        // The lambda's return type is deduced, so this must be an std::int32_t like `status`
        // above; a bare RLC_OK would have the enum's type and not compile.
        return std::int32_t{RLC_OK};
    });
}

void rlc_receiver_destroy(void* handle) noexcept { lc::destroy_handle<ReceiverHandle>(handle); }

int32_t rlc_receiver_input(void* handle, const uint8_t* packet, uint32_t length, uint64_t now) noexcept {
    ReceiverHandle* receiver = lc::from_handle<ReceiverHandle>(handle);
    if (receiver == nullptr) return RLC_BAD_HANDLE;
    if (packet == nullptr && length != 0) return RLC_INVALID;
    // object() is for calls that bring input, existing() for calls that only ask. The working
    // receiver is made at its first input, so object() belongs inside guarded, where running out
    // of memory becomes -2.
    return guarded([&] { return receiver->object().input(bytes(packet, length), lc::to_time(now)); });
}

int32_t rlc_receiver_poll_feedback(void* handle, uint64_t now, uint8_t* buffer, uint32_t capacity,
                                   uint32_t* out_length) noexcept {
    ReceiverHandle* receiver = lc::from_handle<ReceiverHandle>(handle);
    if (receiver == nullptr) return RLC_BAD_HANDLE;
    if (out_length == nullptr) return RLC_INVALID;
    // Nothing received yet: no feedback is due, as from a fresh receiver.
    if (receiver->existing() == nullptr) return RLC_NONE;
    return guarded(
        [&] { return receiver->existing()->poll_feedback(lc::to_time(now), buffer, capacity, *out_length); });
}

int32_t rlc_receiver_next_due(void* handle, uint64_t now, uint64_t* out_due) noexcept {
    ReceiverHandle* receiver = lc::from_handle<ReceiverHandle>(handle);
    if (receiver == nullptr) return RLC_BAD_HANDLE;
    if (out_due == nullptr) return RLC_INVALID;
    // `at` is signed while the interface is unsigned. A negative time is raised to 0 before the
    // cast, as -1 would otherwise turn into 18446744073709551615 and the caller would sleep
    // practically for ever.
    std::int64_t at = 0;
    if (receiver->existing() == nullptr || !receiver->existing()->next_feedback_at(lc::to_time(now), at)) {
        return RLC_NONE;
    }
    *out_due = static_cast<uint64_t>(std::max<std::int64_t>(at, 0));
    return RLC_OK;
}

int32_t rlc_receiver_poll_adu(void* handle, RlcAduInfo* info, uint8_t* buffer, uint32_t capacity) noexcept {
    ReceiverHandle* receiver = lc::from_handle<ReceiverHandle>(handle);
    if (receiver == nullptr) return RLC_BAD_HANDLE;
    // The size is checked before anything is written to the record, so a caller built with another
    // layout gets -1 and its memory stays untouched.
    if (info == nullptr || info->struct_size != sizeof(RlcAduInfo)) return RLC_INVALID;
    if (receiver->existing() == nullptr) return RLC_NONE;
    return guarded([&] { return receiver->existing()->poll_adu(*info, buffer, capacity); });
}

int32_t rlc_sender_create(const RlcSenderConfig* config, void** out_handle) noexcept {
    if (out_handle == nullptr) return RLC_INVALID;
    *out_handle = nullptr;
    if (config == nullptr) return RLC_INVALID;
    return guarded([&] {
        lc::SenderSettings settings;
        if (const std::int32_t status = lc::check_sender_config(*config, settings); status != RLC_OK) return status;
        // Settled here, before the handle exists: a configured 0 means draw one, and
        // draw_stream_id never returns 0, which keeps RlcSender's rule that its identifier is
        // non-zero.
        const std::uint32_t stream_id = settings.stream_id != 0
                                            ? settings.stream_id
                                            : lc::draw_stream_id(platform_stream_id_sample);
        *out_handle = lc::to_handle(new SenderHandle(settings, stream_id));
        return std::int32_t{RLC_OK};
    });
}

void rlc_sender_destroy(void* handle) noexcept { lc::destroy_handle<SenderHandle>(handle); }

int32_t rlc_sender_send_adu(void* handle, const uint8_t* frame, uint32_t length, uint64_t deadline,
                            uint64_t now) noexcept {
    SenderHandle* sender = lc::from_handle<SenderHandle>(handle);
    if (sender == nullptr) return RLC_BAD_HANDLE;
    // Staleness is decided before the frame is looked at: with now = deadline = 500 the answer is
    // 6 even for a null frame with a length, and object() is not reached. Otherwise send_adu
    // judges the frame pointer and length.
    if (now >= deadline) return RLC_STALE;  // before the times saturate to the signed range
    return guarded(
        [&] { return sender->object().send_adu(frame, length, lc::to_time(deadline), lc::to_time(now)); });
}

int32_t rlc_sender_input_feedback(void* handle, const uint8_t* packet, uint32_t length, uint64_t now) noexcept {
    SenderHandle* sender = lc::from_handle<SenderHandle>(handle);
    if (sender == nullptr) return RLC_BAD_HANDLE;
    if (packet == nullptr && length != 0) return RLC_INVALID;
    // Uses object() rather than existing(), so feedback that comes before the first frame is still
    // parsed and answered with a proper status.
    return guarded([&] { return sender->object().input_feedback(bytes(packet, length), lc::to_time(now)); });
}

int32_t rlc_sender_poll_packet(void* handle, uint8_t* buffer, uint32_t capacity, uint32_t* out_length) noexcept {
    SenderHandle* sender = lc::from_handle<SenderHandle>(handle);
    if (sender == nullptr) return RLC_BAD_HANDLE;
    if (out_length == nullptr) return RLC_INVALID;
    if (sender->existing() == nullptr) return RLC_NONE;   // nothing was ever sent
    lc::PacketQueue& queue = sender->existing()->queue();
    if (queue.empty()) return RLC_NONE;
    const std::span<const std::uint8_t> packet = queue.front();
    *out_length = static_cast<std::uint32_t>(packet.size());
    // The size has been reported by now, so a null buffer serves as a size query. A 1200-byte
    // packet offered 1000 bytes of room gives -3 with *out_length = 1200, and the next call finds
    // the same packet in front.
    if (buffer == nullptr || capacity < packet.size()) return RLC_BUFFER_TOO_SMALL;
    // `packet` is a view and not a copy, so the bytes must be taken before pop_front removes what
    // it refers to.
    std::memcpy(buffer, packet.data(), packet.size());
    queue.pop_front();
    return RLC_OK;
}

int32_t rlc_sender_set_max_ratio(void* handle, double ratio) noexcept {
    SenderHandle* sender = lc::from_handle<SenderHandle>(handle);
    if (sender == nullptr) return RLC_BAD_HANDLE;
    // Goes to the handle and not to object(), so the bound can be set before the first frame.
    return sender->set_max_ratio(ratio);
}

int32_t rlc_sender_tick(void* handle, uint64_t now) noexcept {
    SenderHandle* sender = lc::from_handle<SenderHandle>(handle);
    if (sender == nullptr) return RLC_BAD_HANDLE;
    // A tick can queue repairs and retransmissions and so may allocate; running out of memory is
    // returned as -2.
    return guarded([&] {
        sender->tick(lc::to_time(now));
        return std::int32_t{RLC_OK};
    });
}

int32_t rlc_sender_next_due(void* handle, uint64_t now, uint64_t* out_due) noexcept {
    SenderHandle* sender = lc::from_handle<SenderHandle>(handle);
    if (sender == nullptr) return RLC_BAD_HANDLE;
    if (out_due == nullptr) return RLC_INVALID;
    // A sender that never sent has nothing to repair or resend, and its ratio is the configured one.
    std::int64_t at = 0;
    // The null test must stay on the left, as it keeps next_due from being called without a
    // working sender. `at` is read only after next_due has returned true.
    if (sender->existing() == nullptr || !sender->existing()->next_due(lc::to_time(now), at)) return RLC_NONE;
    *out_due = static_cast<uint64_t>(std::max<std::int64_t>(at, 0));
    return RLC_OK;
}

}  // extern "C"
