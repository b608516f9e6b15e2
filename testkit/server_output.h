// testkit/server_output.h -- what a running miranteld tells from outside: its JSON event lines,
// the health probe's port in its banner, and its public key in the key file of its home.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/socket.h"
#include "proto/crypto.h"

namespace mirantel::test {

using nlohmann::json;

inline const IpAddress localhost = IpAddress::v4(127, 0, 0, 1);

// The health probe's bound port from the banner's "Health Probe: http://127.0.0.1:PORT/readyz"
// line; 0 while the line has not come.
inline std::uint16_t banner_health_port(const std::string& out) {
    static constexpr std::string_view marker = "  Health Probe: http://127.0.0.1:";
    const std::size_t at = out.find(marker);
    if (at == std::string::npos) return 0;
    const std::size_t end = out.find("/readyz", at);
    if (end == std::string::npos) return 0;
    const std::string digits = out.substr(at + marker.size(), end - at - marker.size());
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    const unsigned long port = std::stoul(digits);
    return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

// The first complete JSON log line of `err` whose code is `code`.
inline std::optional<json> find_event(const std::string& err, const std::string& code) {
    std::size_t at = 0;
    while (at < err.size()) {
        std::size_t end = err.find('\n', at);
        if (end == std::string::npos) break;
        std::string line = err.substr(at, end - at);
        at = end + 1;
        if (line.find("\"code\":\"" + code + "\"") == std::string::npos) continue;
        auto j = json::parse(line, nullptr, false);
        if (!j.is_discarded()) return j;
    }
    return std::nullopt;
}

// The server's X25519 public key from its key file (the Ed25519 seed, then the X25519 private
// key, 32 bytes each); nullopt when the file is not of that shape.
inline std::optional<crypto::Key32> read_server_public(const std::string& key_file) {
    std::ifstream f(key_file, std::ios::binary);
    std::vector<std::uint8_t> key((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (key.size() != 64) {
        crypto::wipe(key);
        return std::nullopt;
    }
    crypto::SecretKey x(std::span<const std::uint8_t>(key).subspan(32, 32));
    crypto::wipe(key);
    return crypto::x25519_public_key(x);
}

}  // namespace mirantel::test
