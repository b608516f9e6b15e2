#include "platform/unicode.h"

#include <windows.h>

namespace mirantel::platform {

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

// The system has no Unicode property query: the White_Space property is these 25 code points.
bool is_white_space(char32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Lower case of the invariant locale, as the system's own name comparisons use.
std::string to_lower(std::string_view text) {
    if (text.empty()) return {};
    const int wide_len = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (wide_len <= 0) return std::string(text);
    std::wstring wide(static_cast<std::size_t>(wide_len), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), wide_len);
    const int lower_len = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), wide_len, nullptr, 0,
                                        nullptr, nullptr, 0);
    if (lower_len <= 0) return std::string(text);
    std::wstring lower(static_cast<std::size_t>(lower_len), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), wide_len, lower.data(), lower_len, nullptr,
                  nullptr, 0);
    // The system maps characters one by one; Unicode's one context rule, the final sigma, is
    // applied here: a capital sigma after a letter and not before one becomes U+03C2.
    if (lower_len == wide_len) {
        for (int i = 1; i < wide_len; ++i) {
            if (wide[static_cast<std::size_t>(i)] != 0x03A3 || !IsCharAlphaW(wide[static_cast<std::size_t>(i - 1)])) continue;
            if (i + 1 < wide_len && IsCharAlphaW(wide[static_cast<std::size_t>(i + 1)])) continue;
            lower[static_cast<std::size_t>(i)] = 0x03C2;
        }
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, lower.data(), lower_len, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, lower.data(), lower_len, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace mirantel::platform
