/*
 * Turns the merged server options into firewall commands as plain text, without running them.
 * firewall_output loads the configuration, merges it and refuses a UDP port of 0, then hands the
 * result to firewall_commands, which formats it. The health address gets no rule.
 */
#include "daemon/firewall.h"

#include "platform/paths.h"
#include "server/config.h"

namespace mirantel::daemon {

std::string firewall_commands(const ServerOptions& options) {
    const std::string udp = std::to_string(options.udp_addr.port);
    // 0 stands both for TCP switched off and for a port chosen at bind time; neither has a number
    // to put in a rule, so the TCP lines are left out.
    const std::uint16_t tcp_port = options.tcp_addr ? options.tcp_addr->port : 0;
    const std::string tcp = std::to_string(tcp_port);
    const bool lan = options.advertise_lan != AdvertiseMode::off;
    const std::string discovery = std::to_string(beacon_port) + "," + std::to_string(mdns_port);

    std::string out = "# Windows PowerShell (Run as Administrator):\n";
    // With UDP port 4433 and advertising on or automatic, the port list reads 4433,4434,5353; with
    // advertising off it is just 4433.
    out += "New-NetFirewallRule -DisplayName 'MIRANTEL UDP' -Direction Inbound -Protocol UDP -LocalPort " + udp +
           (lan ? "," + discovery : "") + " -Action Allow\n";
    if (tcp_port != 0) {
        out += "New-NetFirewallRule -DisplayName 'MIRANTEL TCP TLS' -Direction Inbound -Protocol TCP -LocalPort " + tcp +
               " -Action Allow\n";
    }
    out += "\n# Linux (ufw):\n";
    out += "sudo ufw allow " + udp + "/udp";
    if (lan) {
        out += " && sudo ufw allow " + std::to_string(beacon_port) + "/udp && sudo ufw allow " +
               std::to_string(mdns_port) + "/udp";
    }
    out += "\n";
    if (tcp_port != 0) out += "sudo ufw allow " + tcp + "/tcp\n";
    return out;
}

platform::Result<std::string> firewall_output(const CommandLineOptions& command_line, const DataHome& home,
                                              const NameSources& names) {
    auto file = command_line.config_path
                    ? load_config(*command_line.config_path)
                    : load_config_if_present(platform::join_path(home.path, config_file_name));
    if (!file) return file.error();
    MergedOptions merged = merge_options(*file, command_line, names);
    // Port 0 lets the system choose a port at bind time, so no rule written beforehand could name
    // it.
    if (merged.server.udp_addr.port == 0) {
        return platform::Error{0, "cannot generate firewall rules for ephemeral UDP port 0"};
    }
    return firewall_commands(merged.server);
}

}  // namespace mirantel::daemon
