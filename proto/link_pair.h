// proto/link_pair.h -- the two link coding objects of one end of a coded voice link: the receiver
// decodes the voice that comes in, the sender codes the voice that goes out. The server keeps one
// pair per UDP session; a client's VoiceLink keeps the mirror image of it.
//
// Move-only, one thread at a time; destroying (or replacing) a pair destroys the receiver first,
// then the sender.
#pragma once

#include <cstdint>
#include <optional>

namespace mirantel {

// The mode of a session's first pair (112-byte symbols; every other mode codes 80-byte symbols).
inline constexpr std::uint8_t default_link_mode = 1;

class LinkPair {
public:
    // Both objects in `mode`, the sender's repair ratio capped at 0.5. Nothing when either
    // object cannot be made; no object is left behind then.
    static std::optional<LinkPair> create(std::uint8_t mode) noexcept;

    LinkPair(LinkPair&& other) noexcept;
    LinkPair& operator=(LinkPair&& other) noexcept;
    LinkPair(const LinkPair&) = delete;
    LinkPair& operator=(const LinkPair&) = delete;
    ~LinkPair();

    void* receiver() const noexcept { return receiver_; }
    void* sender() const noexcept { return sender_; }
    std::uint8_t mode() const noexcept { return mode_; }

private:
    LinkPair(void* receiver, void* sender, std::uint8_t mode) noexcept
        : receiver_(receiver), sender_(sender), mode_(mode) {}
    void release() noexcept;

    void* receiver_ = nullptr;
    void* sender_ = nullptr;
    std::uint8_t mode_ = 0;
};

}  // namespace mirantel
