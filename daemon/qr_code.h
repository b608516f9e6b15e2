// daemon/qr_code.h -- the pairing link as a QR code (model 2, error correction M, smallest
// version, best mask) and its drawing with half-block characters. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirantel::daemon {

// A square of size x size modules, row by row; true is dark.
struct QrMatrix {
    int size = 0;
    std::vector<bool> dark;

    bool at(int x, int y) const noexcept {
        return x >= 0 && y >= 0 && x < size && y < size && dark[static_cast<std::size_t>(y * size + x)];
    }
};

// nullopt when the text does not fit in version 40 at level M (or contains a NUL byte).
std::optional<QrMatrix> encode_qr(std::string_view text);

// Two module rows per line with a light border of two modules (three at the bottom): each line
// is "\e[30;47m", size + 4 characters (full, upper or lower half block, or space) and "\e[0m\n".
std::string render_qr(const QrMatrix& matrix);

}  // namespace mirantel::daemon
