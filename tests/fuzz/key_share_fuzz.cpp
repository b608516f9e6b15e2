// The ClientHello key_share body that picks the server's group before the TLS library runs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "server/tls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto group = mirantel::preferred_key_share_group({data, size});
    if (group && *group != mirantel::tls_group_secp384r1 && *group != mirantel::tls_group_x25519 &&
        *group != mirantel::tls_group_secp256r1) {
        std::abort();   // only a group of our own list may be chosen
    }
    return 0;
}
