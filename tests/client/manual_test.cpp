// The manual page keeps up with the commands: every command has its section and every option
// that a command's --help names is described there.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "client/commands.h"

namespace mirantel::client {
namespace {

std::string manual() {
    std::ifstream in(MIRANTEL_MANUAL_DIR "/mirantel.1");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::set<std::string> options_in(std::string_view usage) {
    std::set<std::string> found;
    const std::string text(usage);
    const std::regex option("--[a-z][a-z-]*");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it) {
        found.insert(it->str());
    }
    return found;
}

// An entry of its own for the option: .TP (or .TQ), then the option as the term. The page writes
// each hyphen as "\-", which the pattern matches as "\\-".
std::regex entry_of(const std::string& option) {
    return std::regex("\n\\.T[PQ]\n\\.BI? " + std::regex_replace(option, std::regex("-"), "\\\\-") + "[ \n]");
}

TEST(Manual, DescribesEveryCommandAndEveryOptionOfItsHelp) {
    const std::string page = manual();
    ASSERT_FALSE(page.empty()) << "cannot read " << MIRANTEL_MANUAL_DIR "/mirantel.1";
    for (const Command& c : commands()) {
        EXPECT_NE(page.find("\n.SS " + std::string(c.name) + "\n"), std::string::npos) << "no section for " << c.name;
        for (const std::string& option : options_in(c.usage)) {
            EXPECT_TRUE(std::regex_search(page, entry_of(option))) << c.name << ": " << option << " is not described";
        }
    }
}

}  // namespace
}  // namespace mirantel::client
