/*
 * Encodes text as a QR matrix with libqrencode and draws such a matrix for a terminal, packing two
 * module rows into each text line. encode_qr copies the library's result into a QrMatrix, so the
 * drawing does not depend on library memory.
 */
#include "daemon/qr_code.h"

#include <qrencode.h>

#include <memory>

namespace mirantel::daemon {
namespace {

constexpr int quiet_modules = 2;
constexpr std::string_view line_start = "\x1b[30;47m";
constexpr std::string_view line_end = "\x1b[0m\n";
constexpr std::string_view full_block = "\u2588";
constexpr std::string_view upper_half = "\u2580";
constexpr std::string_view lower_half = "\u2584";

}  // namespace

std::optional<QrMatrix> encode_qr(std::string_view text) {
    // The library takes a C string, so a NUL would silently cut the text short.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string z(text);
    // Version 0 asks for the smallest version that holds the data; the library splits it into
    // numeric, alphanumeric and byte segments and picks the mask with the lowest penalty.
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeString(z.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
    if (!code) return std::nullopt;
    QrMatrix m;
    m.size = code->width;
    m.dark.resize(static_cast<std::size_t>(m.size) * static_cast<std::size_t>(m.size));
    // Only the lowest bit of a module byte holds its colour; the other bits describe its role in
    // the symbol.
    for (std::size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0;
    return m;
}

std::string render_qr(const QrMatrix& matrix) {
    std::string out;
    const int n = matrix.size;
    // Coordinates outside the matrix read as light, which draws the border without special cases.
    // For size 21, y runs from -2 to 22 in 13 lines, and the last line covers rows 22 and 23.
    for (int y = -quiet_modules; y < n + quiet_modules; y += 2) {
        out += line_start;
        for (int x = -quiet_modules; x < n + quiet_modules; ++x) {
            const bool top = matrix.at(x, y);
            const bool bottom = matrix.at(x, y + 1);
            if (top && bottom) {
                out += full_block;
            } else if (top) {
                out += upper_half;
            } else if (bottom) {
                out += lower_half;
            } else {
                out += ' ';
            }
        }
        out += line_end;
    }
    return out;
}

}  // namespace mirantel::daemon
