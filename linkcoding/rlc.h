/* linkcoding/rlc.h -- flat interface of the link coding component.
 *
 * Two objects behind twelve entry points: an RlcReceiver (handle tag "SER1") decodes one coded
 * voice stream and produces feedback; an RlcSender (tag "SES1") encodes frames into source,
 * repair and retransmitted packets and consumes feedback. Records use the host's little-endian
 * layout; packets are byte strings in network order. Nothing here reads a clock or starts a
 * thread: every time is a caller-supplied monotonic microsecond value.
 *
 * Every entry point returns a signed 32-bit status and never lets an exception escape. One
 * object must not be used by two threads at once; different objects are independent.
 */
#ifndef MIRANTEL_LINKCODING_RLC_H
#define MIRANTEL_LINKCODING_RLC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define RLC_NOEXCEPT noexcept
extern "C" {
#else
#define RLC_NOEXCEPT
#endif

/* Statuses. Positive values report what happened to an accepted input. */
enum {
    RLC_OK = 0,                   /* done */
    RLC_USED = 1,                 /* packet used */
    RLC_DUPLICATE = 2,            /* exact duplicate */
    RLC_REDUNDANT = 3,            /* repair packet whose symbols added nothing */
    RLC_NONE = 4,                 /* nothing available */
    RLC_REBUILT = 5,              /* packet used and a lost symbol rebuilt */
    RLC_STALE = 6,                /* stale, held back, other stream, or deadline passed */
    RLC_INVALID = -1,             /* malformed input or argument */
    RLC_LIMIT = -2,               /* resource limit or out of memory */
    RLC_BUFFER_TOO_SMALL = -3,    /* buffer null or too small; the size needed is reported */
    RLC_BAD_HANDLE = -4,          /* null handle or handle of the other kind */
    RLC_CONFLICT = -5,            /* duplicate that contradicts what was received */
    RLC_CONTRADICTION = -7,       /* every repair symbol contradicted known data */
    RLC_FAILURE = -8,             /* coefficient or other internal failure */
    RLC_UNCONFIGURED = -9         /* inner layer never configured (never from a created object) */
};

/* Creation record of an RlcReceiver (32 bytes). */
typedef struct RlcReceiverConfig {
    uint32_t struct_size;            /* must be 32 */
    uint16_t symbol_size;            /* bytes per symbol, not 0 */
    uint8_t field_degree;            /* 1 = GF(2), 8 = GF(2^8) */
    uint8_t flow_id;                 /* flow byte in front of every frame */
    uint32_t window_symbols;         /* decoding window, 1 to 65536 source symbols */
    uint32_t feedback_every_packets; /* feedback due after this many packets; 0 means 32 */
    uint64_t feedback_interval_us;   /* feedback due after this long; 0 means 10000 */
    uint64_t memory_limit_bytes;     /* decoder storage cap; 0 means 67108864; at least
                                        2 x window_symbols x symbol_size */
} RlcReceiverConfig;

/* Flags of RlcSenderConfig. */
enum {
    RLC_FLAG_RETRANSMIT = 1u << 0,
    RLC_FLAG_ADAPTIVE_RATIO = 1u << 1,
    RLC_FLAG_DROP_REPAIR_ON_QUEUE_DELAY = 1u << 2
};

/* Creation record of an RlcSender (80 bytes). A NaN fails every range test. */
typedef struct RlcSenderConfig {
    uint32_t struct_size;          /* must be 80 */
    uint16_t symbol_size;          /* bytes per symbol, not 0 */
    uint16_t window_symbols;       /* encoding window, 1 to 4095 source symbols */
    uint8_t field_degree;          /* 1 = GF(2), 8 = GF(2^8) */
    uint8_t density_threshold;     /* 0 to 15; 15 = every coefficient non-zero */
    uint8_t flow_id;               /* flow byte of every frame */
    uint8_t flags;                 /* RLC_FLAG_*; bits 3 to 7 must be 0 */
    uint32_t stream_id;            /* 0 = draw a random non-zero value */
    uint32_t retained_packets;     /* source packets kept for retransmission; 0 means 8192 */
    uint32_t reserved;             /* must be 0 */
    double repair_ratio;           /* 0 to 8 repair symbols per source symbol */
    double repair_spread;          /* 0 to 1 of the remaining time budget */
    double boost_ratio;            /* 0 to 8; 0 = off */
    double boost_rtt_fraction;     /* 0 to 100; 0 means 0.3 */
    uint64_t initial_rtt_us;       /* 0 means 100000 */
    int64_t queue_delay_limit_us;  /* at least 0; 0 = off */
    uint64_t min_rtt_window_us;    /* 0 means 10000000 */
} RlcSenderConfig;

/* Description of one delivered frame (16 bytes). */
typedef struct RlcAduInfo {
    uint32_t struct_size;  /* must be 16 on entry */
    uint32_t esi;          /* ESI of the frame's first source symbol */
    uint32_t length;       /* frame length in bytes */
    uint8_t flow_id;       /* flow byte of the frame */
    uint8_t repaired;      /* 1 if rebuilt from repair symbols */
    uint8_t reserved[2];   /* written 0 */
} RlcAduInfo;

#ifdef __cplusplus
static_assert(sizeof(RlcReceiverConfig) == 32 && offsetof(RlcReceiverConfig, symbol_size) == 4 &&
              offsetof(RlcReceiverConfig, field_degree) == 6 && offsetof(RlcReceiverConfig, flow_id) == 7 &&
              offsetof(RlcReceiverConfig, window_symbols) == 8 &&
              offsetof(RlcReceiverConfig, feedback_every_packets) == 12 &&
              offsetof(RlcReceiverConfig, feedback_interval_us) == 16 &&
              offsetof(RlcReceiverConfig, memory_limit_bytes) == 24,
              "RlcReceiverConfig layout");
static_assert(sizeof(RlcSenderConfig) == 80 && offsetof(RlcSenderConfig, symbol_size) == 4 &&
              offsetof(RlcSenderConfig, window_symbols) == 6 && offsetof(RlcSenderConfig, field_degree) == 8 &&
              offsetof(RlcSenderConfig, density_threshold) == 9 && offsetof(RlcSenderConfig, flow_id) == 10 &&
              offsetof(RlcSenderConfig, flags) == 11 && offsetof(RlcSenderConfig, stream_id) == 12 &&
              offsetof(RlcSenderConfig, retained_packets) == 16 && offsetof(RlcSenderConfig, reserved) == 20 &&
              offsetof(RlcSenderConfig, repair_ratio) == 24 && offsetof(RlcSenderConfig, repair_spread) == 32 &&
              offsetof(RlcSenderConfig, boost_ratio) == 40 &&
              offsetof(RlcSenderConfig, boost_rtt_fraction) == 48 &&
              offsetof(RlcSenderConfig, initial_rtt_us) == 56 &&
              offsetof(RlcSenderConfig, queue_delay_limit_us) == 64 &&
              offsetof(RlcSenderConfig, min_rtt_window_us) == 72,
              "RlcSenderConfig layout");
static_assert(sizeof(RlcAduInfo) == 16 && offsetof(RlcAduInfo, esi) == 4 && offsetof(RlcAduInfo, length) == 8 &&
              offsetof(RlcAduInfo, flow_id) == 12 && offsetof(RlcAduInfo, repaired) == 13,
              "RlcAduInfo layout");
#endif

/* ---- RlcReceiver ---- */

/* Creates a receiver. *out_handle is set to null first (when out_handle is not null).
 * 0 and the handle; -1 for a null argument, struct_size not 32 or a field outside its rule;
 * -2 when memory_limit_bytes is below 2 x window_symbols x symbol_size or memory runs out. */
int32_t rlc_receiver_create(const RlcReceiverConfig* config, void** out_handle) RLC_NOEXCEPT;

/* Clears the tag and releases the object; a null or wrongly tagged handle is ignored. */
void rlc_receiver_destroy(void* handle) RLC_NOEXCEPT;

/* Takes one coded packet (kinds 1 to 3) received at `now`.
 * 1, 3 or 5 used (5: a lost symbol was rebuilt); 2 exact duplicate; 6 stale or held back;
 * -1 malformed; -2 over a resource limit; -5 contradicting duplicate; -7 every repair symbol
 * contradicted known data; -8 coefficient failure; -4 bad handle. */
int32_t rlc_receiver_input(void* handle, const uint8_t* packet, uint32_t length, uint64_t now) RLC_NOEXCEPT;

/* Copies a due feedback packet into buffer[0, capacity).
 * 0 copied (*out_length = its size); 4 none due; -3 buffer null or too small (*out_length = the
 * size needed, the packet stays staged); -1 out_length null; -4 bad handle. */
int32_t rlc_receiver_poll_feedback(void* handle, uint64_t now, uint8_t* buffer, uint32_t capacity,
                                   uint32_t* out_length) RLC_NOEXCEPT;

/* Hands out the next decoded frame. info->struct_size must be 16.
 * 0 one frame copied and info filled; 4 none waiting; -3 buffer null or too small for a non-empty
 * frame (info filled, info->length = size needed, the frame stays first); -1 info null or its
 * struct_size not 16; -4 bad handle. */
int32_t rlc_receiver_poll_adu(void* handle, RlcAduInfo* info, uint8_t* buffer, uint32_t capacity) RLC_NOEXCEPT;

/* When rlc_receiver_poll_feedback would next hand out a packet, for a caller that sleeps until
 * then instead of polling: 0 and *out_due (now when one is staged or already due); 4 when none
 * is owed until more input arrives; -1 out_due null; -4 bad handle. */
int32_t rlc_receiver_next_due(void* handle, uint64_t now, uint64_t* out_due) RLC_NOEXCEPT;

/* ---- RlcSender ---- */

/* Creates a sender. *out_handle is set to null first (when out_handle is not null).
 * 0 and the handle; -1 for a null argument, struct_size not 80, reserved not 0, flags bits 3 to
 * 7 set or a field outside its rule; -2 out of memory. */
int32_t rlc_sender_create(const RlcSenderConfig* config, void** out_handle) RLC_NOEXCEPT;

/* Clears the tag and releases the object; a null or wrongly tagged handle is ignored. */
void rlc_sender_destroy(void* handle) RLC_NOEXCEPT;

/* Encodes one frame (0 to 65535 bytes) due by `deadline` and queues its packets.
 * 0 queued; 6 now is not before deadline (nothing sent); -1 frame longer than 65535 bytes or null
 * with a non-zero length; -2 the frame needs more symbols than window_symbols; -4 bad handle. */
int32_t rlc_sender_send_adu(void* handle, const uint8_t* frame, uint32_t length, uint64_t deadline,
                            uint64_t now) RLC_NOEXCEPT;

/* Takes one feedback packet (kind 4). 0 processed; 6 other stream (ignored); -1 malformed;
 * -4 bad handle. */
int32_t rlc_sender_input_feedback(void* handle, const uint8_t* packet, uint32_t length, uint64_t now) RLC_NOEXCEPT;

/* Copies the oldest queued packet into buffer[0, capacity) and removes it.
 * 0 copied (*out_length = its size); 4 queue empty; -3 buffer null or too small (*out_length =
 * the size needed, the packet stays queued); -1 out_length null; -4 bad handle. */
int32_t rlc_sender_poll_packet(void* handle, uint8_t* buffer, uint32_t capacity, uint32_t* out_length) RLC_NOEXCEPT;

/* Sets the upper bound of the repair ratio (8.0 until set; 0 disables repair packets).
 * 0; -1 unless ratio is finite and at least 0 (the bound is then unchanged); -4 bad handle. */
int32_t rlc_sender_set_max_ratio(void* handle, double ratio) RLC_NOEXCEPT;

/* Runs the sender's timers at `now`. 0; -4 bad handle. */
int32_t rlc_sender_tick(void* handle, uint64_t now) RLC_NOEXCEPT;

/* The earliest time at which rlc_sender_tick would do anything (a scheduled repair, a timeout
 * retransmission, a ratio evaluation), or now when a packet waits in the queue: 0 and *out_due;
 * 4 when nothing is pending until the next frame or feedback; -1 out_due null; -4 bad handle.
 * Never later than the truth: a tick at that time may still find nothing to do. */
int32_t rlc_sender_next_due(void* handle, uint64_t now, uint64_t* out_due) RLC_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* MIRANTEL_LINKCODING_RLC_H */
