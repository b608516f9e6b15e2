#include "client/commands.h"

namespace mirantel::client {

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"pair", "store a server from its pairing link",
         "usage: mirantel pair LINK [--name NAME] [--replace]\n\n"
         "Stores the server of a pairing link (the mirantel://server?... text of the server's banner)\n"
         "under NAME (default \"default\") and prints its fingerprint to compare with the banner.\n"
         "Creates the client's own keys on first use. --replace overwrites a server of that name.\n",
         run_pair},
        {"servers", "list the paired servers with their fingerprints",
         "usage: mirantel servers\n\nLists the paired servers: name, fingerprint, UDP and TCP TLS addresses.\n",
         run_servers},
        {"ping", "handshake and keepalive round trips",
         "usage: mirantel ping [SERVER] [--tls] [--count N] [--interval MS] [--timeout MS]\n\n"
         "Opens a session (UDP, or the TCP TLS fallback with --tls), sends N keepalives (default 10,\n"
         "every 200 ms, each answered within 1000 ms or counted lost) and prints the handshake time,\n"
         "the round-trip times (min, p50, p99, max) and the loss.\n",
         run_ping},
    };
    return table;
}

}  // namespace mirantel::client
