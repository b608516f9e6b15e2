/*
 * Holds the --help text as one compile-time constant and exposes it under the name that
 * run_process prints.
 */
#include "daemon/usage.h"

namespace mirantel::daemon {

namespace {
// The adjacent literals join into one string with nothing added between them, so each line must
// carry its own \n. Defaults quoted here are plain text and have to be kept in step with the code
// by hand.
constexpr std::string_view text =
    "MIRANTEL Portable Encrypted Walkie-Talkie Server (Windows & Linux)\n"
    "Usage: miranteld [OPTIONS]\n"
    "\n"
    "Options:\n"
    "--config PATH             Path to config.json (default: <home>/config.json)\n"
    "--port PORT               Main UDP & TCP-TLS server port (1..=65535, overrides config.json)\n"
    "--listen-udp HOST:PORT    UDP voice/control bind (default 0.0.0.0:4433)\n"
    "--listen-tcp HOST:PORT|off TCP TLS-1.3 fallback bind (default 0.0.0.0:4433)\n"
    "--health-bind HOST:PORT|off Localhost /livez /readyz bind (default 127.0.0.1:4435)\n"
    "--name NAME               Friendly server name shown to LAN clients (1..24 chars)\n"
    "--home DIR                Directory for miranteld.key and config.json\n"
    "--portable                Store miranteld.key and config.json next to the executable\n"
    "--advertise-lan auto|on|off Advertise on LAN/Wi-Fi (default auto)\n"
    "--public-address HOST[:PORT] Host (IP or DNS name) in the pairing link (default: detected)\n"
    "--log-level LVL           Log level: error|warn|info|debug|trace (default info)\n"
    "--log-format text|json    Console log output format (default text)\n"
    "--no-log-file             Disable rolling <home>/logs/server.jsonl file\n"
    "--print-firewall-cmd      Print firewall rule command and exit\n"
    "\n"
    "Config file (config.json, auto-created on first run):\n"
    "{ \"port\": 4433, \"health_port\": 4435, \"log_level\": \"info\", \"log_file\": true }\n"
    "Optional keys: udp_port, tcp_port (0=off), bind_ip, name, advertise_lan\n";
// Counts bytes, with \n and \" as one each and no terminating zero. Any edit that changes the
// length stops the build until this number is updated too.
static_assert(text.size() == 1383);
}  // namespace

// A const at namespace scope is normally private to its source file; the extern declaration in the
// included header gives it external linkage.
const std::string_view usage_text = text;

}  // namespace mirantel::daemon
