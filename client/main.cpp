// mirantel -- the command-line client: pairs with a miranteld server, checks it, joins rooms,
// talks and listens with real audio, and measures the relay end to end.
#include <cstdio>
#include <string>
#include <vector>

#include "client/commands.h"
#include "platform/process.h"
#include "proto/crypto.h"

namespace {

using mirantel::client::commands;

std::string overview() {
    std::string text =
        "usage: mirantel COMMAND [OPTIONS]\n\n"
        "Client of the miranteld push-to-talk relay.\n\ncommands:\n";
    for (const auto& c : commands()) {
        std::string name(c.name);
        // Pads short names to 10 columns so the summaries line up; resize also cuts, so an
        // 11-letter name would lose its last letter here.
        name.resize(10, ' ');
        text += "  " + name + std::string(c.summary) + "\n";
    }
    text += "\nmirantel COMMAND --help describes one command. Exit status: 0 on success, 1 on any failure.\n";
    return text;
}

// Finds the flag at any position, so an option value that happens to be -h also counts as a
// request for help.
bool wants_help(const std::vector<std::string>& words) {
    for (const auto& w : words) {
        if (w == "--help" || w == "-h") return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    // No command at all prints the same text as a request for help, but exits with 1 because
    // nothing was run.
    if (words.empty() || words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
        mirantel::platform::write_stdout(overview());
        return words.empty() ? 1 : 0;
    }
    const std::string name = words[0];
    // From here on words holds only the command's own arguments.
    words.erase(words.begin());
    for (const auto& c : commands()) {
        if (c.name != name) continue;
        // Answered before crypto_init, so a command's help is available even where the crypto
        // library cannot start.
        if (wants_help(words)) {
            mirantel::platform::write_stdout(std::string(c.usage));
            return 0;
        }
        if (!mirantel::crypto::crypto_init()) {
            mirantel::platform::write_stderr("mirantel: error: the crypto library cannot start\n");
            return 1;
        }
        auto done = c.run(words);
        if (done) return 0;
        mirantel::platform::write_stderr("mirantel: error: " + done.error().text + "\n");
        return 1;
    }
    mirantel::platform::write_stderr("mirantel: error: unknown command '" + name + "' (see mirantel --help)\n");
    return 1;
}
