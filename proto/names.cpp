#include "proto/names.h"

#include "platform/unicode.h"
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
    if (!platform::nfkc(name, normalised)) return ProtocolError::invalid_name(msg_forbidden);
    std::string result = collapse_white_space(normalised);
    if (result.empty()) return ProtocolError::invalid_name(msg_empty);
    if (result.size() > name_max_bytes) return ProtocolError::invalid_name(msg_too_many_bytes);
    if (code_point_count(result) > name_max_chars) return ProtocolError::invalid_name(msg_too_many_chars);
    return result;
}

std::string display_name(std::string_view raw, std::size_t max_bytes) {
    std::string normalised;
    if (!platform::nfkc(without_forbidden(raw), normalised)) return {};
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
