#include "proto/names.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#endif

#include "proto/names_text.h"

namespace mirantel {
namespace {

constexpr const char* msg_forbidden = "name contains forbidden control, zero-width, or bidi characters";
constexpr const char* msg_empty = "name must not be empty";
constexpr const char* msg_too_many_bytes = "name exceeds 32 UTF-8 bytes";
constexpr const char* msg_too_many_chars = "name exceeds 24 characters";

struct Range {
    char32_t first;
    char32_t last;
};

// Controls, invisible fillers, zero-width and bidirectional formatting characters: each could
// make two different names look alike or reorder the text around a name.
constexpr Range forbidden_ranges[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x034F, 0x034F},
    {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x2029},   {0x202A, 0x202E},   {0x2060, 0x2069},
    {0x206A, 0x206F},   {0x2800, 0x2800},   {0x3164, 0x3164},   {0xFE00, 0xFE0E},
    {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF9, 0xFFFB},   {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE007F}, {0xE0100, 0xE01EF},
};

bool has_forbidden(std::string_view name) {
    std::size_t pos = 0;
    while (pos < name.size()) {
        if (is_forbidden_name_code_point(next_code_point(name, pos))) return true;
    }
    return false;
}

#ifdef _WIN32
// NFKC through the system's normaliser (normaliz.dll); false when it fails.
bool nfkc(std::string_view in, std::string& out) {
    out.clear();
    if (in.empty()) return true;
    const int wide_len = MultiByteToWideChar(CP_UTF8, 0, in.data(), static_cast<int>(in.size()), nullptr, 0);
    if (wide_len <= 0) return false;
    std::wstring source(static_cast<std::size_t>(wide_len), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, in.data(), static_cast<int>(in.size()), source.data(), wide_len);
    // The first answer is an estimate; a too-small buffer tells the size it needs.
    int estimate = NormalizeString(NormalizationKC, source.data(), wide_len, nullptr, 0);
    for (int attempt = 0; attempt < 4 && estimate > 0; ++attempt) {
        std::wstring result(static_cast<std::size_t>(estimate), L'\0');
        const int got = NormalizeString(NormalizationKC, source.data(), wide_len, result.data(), estimate);
        if (got > 0) {
            const int n = WideCharToMultiByte(CP_UTF8, 0, result.data(), got, nullptr, 0, nullptr, nullptr);
            if (n <= 0) return false;
            out.resize(static_cast<std::size_t>(n));
            WideCharToMultiByte(CP_UTF8, 0, result.data(), got, out.data(), n, nullptr, nullptr);
            return true;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
        estimate = -got;
    }
    return false;
}
#else
// NFKC; false only when ICU cannot run at all.
bool nfkc(std::string_view in, std::string& out) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) return false;
    icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(in.data(), static_cast<int32_t>(in.size())));
    icu::UnicodeString result = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return false;
    out.clear();
    result.toUTF8String(out);
    return true;
}
#endif

// Trims White_Space at both ends and turns every inner run of it into one space.
std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        char32_t cp = next_code_point(text, pos);
        if (is_white_space(cp)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out.append(text.substr(start, pos - start));
    }
    return out;
}

std::string without_forbidden(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = next_code_point(text, pos);
        if (!is_forbidden_name_code_point(cp)) append_utf8(out, cp);
    }
    return out;
}

}  // namespace

bool is_forbidden_name_code_point(char32_t cp) noexcept {
    for (const Range& r : forbidden_ranges) {
        if (cp >= r.first && cp <= r.last) return true;
    }
    return false;
}

ProtoResult<std::string> validate_name(std::string_view name) {
    if (!is_valid_utf8(name) || has_forbidden(name)) return ProtocolError::invalid_name(msg_forbidden);
    std::string normalised;
    // ICU failing to load its data is not a property of the name; refusing is the safe answer.
    if (!nfkc(name, normalised)) return ProtocolError::invalid_name(msg_forbidden);
    std::string result = collapse_white_space(normalised);
    if (result.empty()) return ProtocolError::invalid_name(msg_empty);
    if (result.size() > name_max_bytes) return ProtocolError::invalid_name(msg_too_many_bytes);
    if (code_point_count(result) > name_max_chars) return ProtocolError::invalid_name(msg_too_many_chars);
    return result;
}

std::string display_name(std::string_view raw, std::size_t max_bytes) {
    std::string normalised;
    if (!nfkc(without_forbidden(raw), normalised)) return {};
    // Composition can yield nothing forbidden from allowed input, but a second pass costs little.
    std::string result = collapse_white_space(without_forbidden(normalised));
    std::size_t keep = 0, pos = 0;
    while (pos < result.size()) {
        (void)next_code_point(result, pos);
        if (pos > max_bytes) break;
        keep = pos;
    }
    result.resize(keep);
    return std::string(trim_white_space(result));
}

}  // namespace mirantel
