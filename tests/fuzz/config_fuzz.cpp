// The strict config.json reader, fed as load_config feeds it: valid UTF-8 after an optional
// byte-order mark. A success must hold values inside their documented ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/names_text.h"
#include "server/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > mirantel::config_max_bytes) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!mirantel::is_valid_utf8(text)) return 0;
    const auto parsed = mirantel::parse_config(text);
    if (parsed) {
        if (parsed->port == 0) std::abort();
        if (parsed->udp_port && *parsed->udp_port == 0) std::abort();
    } else if (parsed.error().text.empty()) {
        std::abort();   // every refusal explains itself
    }
    return 0;
}
