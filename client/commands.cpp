/*
 * Holds the table that ties each subcommand's name to its summary, its help text and the function
 * that runs it. commands() hands out that one table, and a handler is reached through the function
 * pointer in its entry, with the words that follow the name. The entries for commands that enter a
 * room end in a shared block of option help, so that text is kept once. Nothing here parses a
 * word: the handlers do that themselves, and a changed option or default has to be changed in the
 * help text as well.
 */
#include "client/commands.h"

namespace mirantel::client {

// A macro and not a constant, because the compiler joins only neighbouring string literals, and
// the joined text needs no storage of its own. It goes straight after the last literal of a usage
// text, with no comma between. The leading newline makes the blank line: join's text ends its
// sentence with one newline, and this adds the second. Every line but the last needs its
// backslash, or the macro would end there. The --name described here is the member's name in the
// room, while pair's --name is the name a server is stored under.
#define ROOM_OPTIONS_HELP                                                                         \
    "\nROOM is a label kept with `mirantel rooms add`, the room secret shared out of band (at\n"   \
    "least 8 characters), or @FILE to read it from the first line of FILE. Room options:\n" \
    "  --server NAME       a paired server (default: the only one, or \"default\")\n"              \
    "  --tls               use the TCP TLS fallback instead of UDP\n"                             \
    "  --link-mode N       loss-protection mode of a new room, 1 to 3 (default 1)\n"              \
    "  --join-timeout S    give up when not admitted within S seconds (default 20)\n"               \
    "  --name NAME         the name other members see (kept for later runs)\n"

// The table is a function-local static, so it is built on the first call, once even if several
// threads call together, and it does not depend on the order in which other files set up their
// globals. The string views in it point at literals, which live as long as the program, so copying
// an entry or keeping one of its views is fine. A view of a temporary string would dangle here.
const std::vector<Command>& commands() {
    // Each entry fills Command by position: name, summary, usage, run. The summary and the usage
    // have the same type, so swapping them would still compile and only show in the output. An
    // entry without its function would compile too and leave a null pointer in run. Each usage
    // text ends with its own newline, while the summaries have none. join, talk, listen and ptt
    // append the shared room options; bench takes some options of the same names but spells out
    // its own list, and ping takes its server as a plain word instead of --server.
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
        {"rooms", "keep rooms under a label instead of retyping their secret",
         "usage: mirantel rooms add LABEL SECRET|@FILE [--replace]\n       mirantel rooms [list]\n\n"
         "Keeps the room secret (or the first line of FILE) under LABEL in the client's folder,\n"
         "readable by you only; every room command then takes LABEL as ROOM. LABEL is 1-32 of\n"
         "letters, digits, - _ and '.', not starting with a dot. list shows the labels.\n",
         run_rooms},
        {"join", "join a room and stay in it (admitting others who know the secret)",
         "usage: mirantel join ROOM [--duration S] [ROOM OPTIONS]\n\n"
         "Joins the room named by the secret ROOM and stays until Ctrl+C (or S seconds), admitting\n"
         "joiners that prove they know the same secret.\n" ROOM_OPTIONS_HELP,
         run_join},
        {"talk", "take the floor and send an audio file or raw PCM",
         "usage: mirantel talk ROOM --input FILE|- [--bitrate BPS] [--wait S] [--allow-empty]\n"
         "                      [ROOM OPTIONS]\n\n"
         "Joins, takes the floor, sends the audio in real time as Opus (16 kHz mono, 20 ms frames,\n"
         "default 24000 bit/s) sealed end to end, and releases the floor at the end. FILE is any\n"
         "file libsndfile reads (WAV, FLAC, Ogg; mixed to mono, resampled to 16 kHz); - reads raw\n"
         "16-bit little-endian 16 kHz mono PCM from standard input. A room with nobody else in it\n"
         "is refused (a mistyped secret makes a room of one) unless --allow-empty is given. A wait\n"
         "for the floor shows who talks and our place in the queue, and gives up after S seconds\n"
         "(default 10, 0 = forever).\n" ROOM_OPTIONS_HELP,
         run_talk},
        {"listen", "write what the room hears to a file or raw PCM",
         "usage: mirantel listen ROOM --output FILE|- [--once] [--duration S] [ROOM OPTIONS]\n\n"
         "Joins and writes every frame it hears, decoded, with Opus concealment where frames were\n"
         "lost. FILE's type comes from its extension (.wav, .flac, .ogg); - writes raw 16-bit\n"
         "little-endian 16 kHz mono PCM to standard output. Stops on Ctrl+C, after S seconds, or\n"
         "with --once at the end of the first turn it heard.\n" ROOM_OPTIONS_HELP,
         run_listen},
        {"ptt", "a live walkie-talkie: microphone, speaker and a talk key",
         "usage: mirantel ptt ROOM [--device-in D] [--device-out D] [--hold] [--wait S] [--events]\n"
         "                     [--bitrate BPS] [ROOM OPTIONS]\n\n"
         "Joins the room and stays until q, Ctrl+C or the end of input, then leaves. Space or Enter\n"
         "asks for the floor and gives it back; with --hold the key's auto-repeat counts as holding\n"
         "it (released about 300 ms after the last repeat). While the floor is busy the status shows\n"
         "who talks and your place in the queue; a wait gives up after S seconds (default 10, 0 =\n"
         "for ever). D is a device index or part of a name from `mirantel devices` (default: the\n"
         "system's default device), or null: silence in, output discarded. On a terminal a status\n"
         "line shows members by name, the floor and the link; with --events, or when standard\n"
         "output is not a terminal, one JSON object per line is printed instead: joined, member,\n"
         "floor, epoch, hearing, status, left.\n" ROOM_OPTIONS_HELP,
         run_ptt},
        {"devices", "list the audio devices ptt can use",
         "usage: mirantel devices\n\nLists the audio devices (index, input and output channels, name)\n"
         "and which are the defaults; \"null\" is always there.\n",
         run_devices},
        {"bench", "measure the relay: one speaker, N listeners, optional simulated loss",
         "usage: mirantel bench [--server NAME] [--listeners N] [--seconds S] [--tls] [--loss PCT]\n"
         "                      [--burst L] [--link-mode N] [--server-pid PID] [--json]\n\n"
         "Runs one speaker and N listeners (default 10, at most 127: one room) in this process, each with its own session\n"
         "and keys, in a room of their own over UDP, or the TCP TLS fallback with --tls, and sends 50\n"
         "frames a second for S seconds (default 10), sealed end to end. Once the room has formed, every\n"
         "client drops PCT percent of the datagrams it sends and receives, independently, or in bursts of\n"
         "mean length L with --burst (UDP only: refused with --tls). Prints the transport, frames sent,\n"
         "delivered within 240 ms, repaired, one-way latency p50 and p99, and the CPU time this process\n"
         "(and with --server-pid, the server) used; --json prints one JSON object instead. Against a\n"
         "loopback server the clients spread over 127.n.x.y.\n",
         run_bench},
    };
    // Returned by reference to a table that never changes, so a pointer to an entry stays valid
    // for the rest of the run.
    return table;
}

}  // namespace mirantel::client
