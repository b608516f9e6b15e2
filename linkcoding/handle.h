// linkcoding/handle.h -- tagged heap objects behind the flat interface's opaque handles.
// The caller only ever holds the TaggedObject part, whose first 32-bit word is the tag.
#pragma once

#include <cstdint>

namespace mirantel::linkcoding {

struct TaggedObject {
    std::uint32_t tag;
};

inline constexpr std::uint32_t receiver_tag = 0x53455231u;  // "SER1" read as big-endian bytes
inline constexpr std::uint32_t sender_tag = 0x53455331u;    // "SES1"

template <class T>
void* to_handle(T* object) noexcept {
    return static_cast<TaggedObject*>(object);
}

// The object behind `handle` when it is non-null and carries T's tag, else null. A destroyed
// handle is not detected (its block is gone); only null and the other kind are.
template <class T>
T* from_handle(void* handle) noexcept {
    if (handle == nullptr) return nullptr;
    auto* tagged = static_cast<TaggedObject*>(handle);
    if (tagged->tag != T::tag_value) return nullptr;
    return static_cast<T*>(tagged);
}

// Clears the tag, then releases the object. Null and wrongly tagged handles are ignored.
template <class T>
void destroy_handle(void* handle) noexcept {
    T* object = from_handle<T>(handle);
    if (object == nullptr) return;
    // A volatile store so that the clear is not dropped as a dead store before the release.
    *static_cast<volatile std::uint32_t*>(&object->tag) = 0;
    delete object;
}

// Entry-point times are unsigned; inside, they are signed 64-bit and saturate.
inline std::int64_t to_time(std::uint64_t t) noexcept {
    return t > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(t);
}

}  // namespace mirantel::linkcoding
