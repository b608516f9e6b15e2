#include "testkit/temp_dir.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/random.h"

namespace mirantel::test {

// A new folder with a random name: creating it fails when the name exists, so it is ours alone.
TempDir::TempDir() {
    static constexpr char digits[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint8_t raw[6];
        if (!platform::os_random(raw)) break;
        std::string name = "mirantel-test-";
        for (std::uint8_t b : raw) {
            name += digits[b >> 4];
            name += digits[b & 15];
        }
        const std::filesystem::path candidate = std::filesystem::temp_directory_path() / name;
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
            path_ = candidate.string();
            return;
        }
    }
    // Nothing a test or a benchmark does is meaningful without its folder.
    std::fputs("cannot create a temporary folder\n", stderr);
    std::abort();
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
}

std::string TempDir::read(const std::string& name) const {
    std::ifstream in(std::filesystem::path(path_) / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace mirantel::test
