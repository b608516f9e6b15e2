// The health probe's request reading: whatever bytes a local client sends give one of the five
// fixed answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "server/health.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > mirantel::health_request_max) return 0;   // the reader never holds more
    const std::string line = mirantel::health_request_line({data, size});
    for (const bool stalled : {false, true}) {
        for (const bool stopping : {false, true}) {
            const auto r = mirantel::choose_health_response(line, stalled, stopping);
            if (mirantel::health_response_bytes(r).empty()) std::abort();
        }
    }
    return 0;
}
