/*
 * Normalises, classifies and lower-cases text through ICU, converting UTF-8 to ICU's UTF-16
 * strings and back.
 */
#include "platform/unicode.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace mirantel::platform {

// NFKC; false only when ICU cannot run at all.
bool nfkc(std::string_view in, std::string& out) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) return false;
    icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(in.data(), static_cast<int32_t>(in.size())));
    icu::UnicodeString result = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return false;
    // toUTF8String appends, so old content must go first. Clearing this late leaves out untouched
    // on failure.
    out.clear();
    result.toUTF8String(out);
    return true;
}

bool is_white_space(char32_t cp) noexcept {
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE) != 0;
}

std::string to_lower(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the system's language: "I" becomes "i" even
    // under a Turkish locale.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace mirantel::platform
