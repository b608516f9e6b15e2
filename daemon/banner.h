// daemon/banner.h -- the console banner printed once the server runs: name, fingerprint,
// addresses, files, LAN discovery, and the pairing link with its QR code. Pure functions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/address.h"
#include "proto/crypto.h"
#include "proto/log_level.h"
#include "proto/pairing_link.h"
#include "server/lan_interfaces.h"
#include "server/runtime.h"

namespace mirantel::daemon {

inline constexpr std::string_view banner_rule = "============================================================\n";

struct BannerInputs {
    std::string name;
    crypto::Key32 ed25519_public{};
    crypto::Key32 x25519_public{};
    SocketAddress udp_local;
    std::optional<SocketAddress> tcp_local;
    std::optional<SocketAddress> health_local;
    std::vector<LanInterface> lan_interfaces;   // what the runtime listed (the link's addresses)
    DiscoveryStatus discovery;                  // what the discovery thread really announces
    std::string home;
    bool portable = false;
    std::string config_path;
    LogLevel log_level = LogLevel::info;
    std::optional<std::string> log_file;        // <home>/logs/server.jsonl, or none
    std::optional<LinkEndpoint> public_address; // the link's host when set; port 0 = the bound one
};

inline constexpr std::string_view banner_local_link_note =
    "  This link only works on this machine. For other devices set \"public_address\" in config.json\n"
    "  or start with --public-address HOST[:PORT] (this machine's LAN address or DNS name).\n";

// The address a client should use for a bound address: the address itself when it is not the
// unspecified one; else the first listed interface of its family with the bound port; else
// loopback ("127.0.0.1:port" or "[::1]:port").
std::string client_address(const SocketAddress& bound, std::span<const LanInterface> interfaces);

// "mirantel://server?s=..&t=..&sp=..&ed=.." (no t when TCP is off); keys in base64url. With a
// public address, s and t carry its host, and its port when it has one.
std::string pairing_link(const BannerInputs& in);

// True when the link falls back to loopback: a wildcard bind with no interface listed (LAN
// discovery off, or nothing to list) and no public address.
bool link_is_local_only(const BannerInputs& in);

// The whole banner, QR block included when the link fits in a QR code.
std::string banner_text(const BannerInputs& in);

}  // namespace mirantel::daemon
