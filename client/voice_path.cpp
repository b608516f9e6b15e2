#include "client/voice_path.h"

namespace mirantel::client {
namespace {

class PlainVoicePath final : public VoicePath {
public:
    void send_frame(std::span<const std::uint8_t> frame, std::int64_t, std::int64_t, std::vector<VoiceOut>& out) override {
        out.push_back({OuterType::Voice, {frame.begin(), frame.end()}});
    }
    void on_packet(OuterType type, std::span<const std::uint8_t> payload, std::int64_t,
                   std::vector<std::vector<std::uint8_t>>& frames, std::vector<VoiceOut>&) override {
        if (type == OuterType::Voice) frames.emplace_back(payload.begin(), payload.end());
    }
    void tick(std::int64_t, std::vector<VoiceOut>&) override {}
};

}  // namespace

std::unique_ptr<VoicePath> make_plain_voice_path() { return std::make_unique<PlainVoicePath>(); }

}  // namespace mirantel::client
