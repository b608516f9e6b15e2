// The certificate of the TLS fallback. It is made fresh at every start and proves nothing to a
// client (the Noise handshake inside the stream authenticates the server); it only has to be
// well-formed for any TLS 1.3 client library.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <vector>

#include "server/tls_internal.h"

namespace mirantel {
namespace {

constexpr const char* cert_common_name = "mirantel relay";
constexpr const char* not_before_text = "19750101000000Z";
constexpr const char* not_after_text = "40960101000000Z";
constexpr std::size_t serial_len = 20;
constexpr std::size_t ec_point_len = 65;   // uncompressed P-256 point: 0x04 || X || Y

// The free function is a template argument, so the deleter holds no state.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// The issuer name is the same at every start, so the serial is derived from the new key to keep
// the pair of issuer and serial distinct.
bool set_serial(X509* cert, EVP_PKEY* key) {
    std::array<unsigned char, ec_point_len> point{};
    std::size_t point_len = 0;
    // Only the uncompressed form is accepted; a compressed point would be 33 bytes and start with
    // 0x02 or 0x03.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                        &point_len) != 1 ||
        point_len != ec_point_len || point[0] != 0x04) {
        return false;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_len = 0;
    if (EVP_Digest(point.data(), point.size(), digest.data(), &digest_len, EVP_sha256(), nullptr) != 1) return false;
    // The first 20 of the 32 digest bytes are used. With the top bit set, DER would add a zero
    // byte and reach 21; a leading 0xE3 becomes 0x63 and stays at 20.
    digest[0] &= 0x7F;   // a positive INTEGER of at most 20 bytes
    BnPtr bn(BN_bin2bn(digest.data(), serial_len, nullptr));
    return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool set_validity(X509* cert) {
    // The set1 calls below copy both times, so these are still freed here.
    TimePtr from(ASN1_TIME_new()), until(ASN1_TIME_new());
    // The _X509 form picks UTCTime for 1975 and GeneralizedTime for 4096, as certificates require.
    return from && until && ASN1_TIME_set_string_X509(from.get(), not_before_text) == 1 &&
           ASN1_TIME_set_string_X509(until.get(), not_after_text) == 1 &&
           X509_set1_notBefore(cert, from.get()) == 1 && X509_set1_notAfter(cert, until.get()) == 1;
}

bool set_names(X509* cert, std::string_view server_name) {
    // Points into the certificate: edits apply directly and it must not be freed. Copying it as
    // the issuer is what makes the certificate self-issued.
    X509_NAME* subject = X509_get_subject_name(cert);
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cert_common_name), -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert, subject) != 1) {
        return false;
    }
    std::vector<std::string> dns = {"localhost", "mirantel.local"};
    if (std::string label = host_label(server_name); !label.empty()) dns.push_back(label);
    NamesPtr names(sk_GENERAL_NAME_new_null());
    if (!names) return false;
    for (const auto& d : dns) {
        // Until GENERAL_NAME_set0_value runs, the name and its string are separate objects and
        // both need freeing on failure.
        GENERAL_NAME* gn = GENERAL_NAME_new();
        ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
        if (!gn || !ia5 || ASN1_STRING_set(ia5, d.data(), static_cast<int>(d.size())) != 1) {
            GENERAL_NAME_free(gn);
            ASN1_IA5STRING_free(ia5);
            return false;
        }
        // From here gn owns ia5, so a failed push frees gn alone; after a successful push the
        // stack owns gn.
        GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
        if (sk_GENERAL_NAME_push(names.get(), gn) == 0) {
            GENERAL_NAME_free(gn);
            return false;
        }
    }
    // Encodes the names into the certificate, so the stack is still freed here; the 0 marks the
    // extension as not critical.
    return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

}  // namespace

// Unusable characters are dropped, not replaced: "My Server_1" becomes "MyServer1". The limit
// counts kept characters, so a '-' landing in 32nd place makes the whole result empty.
std::string host_label(std::string_view server_name) {
    std::string label;
    for (char c : server_name) {
        if (label.size() == host_label_max) break;
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (keep) label.push_back(c);
    }
    if (label.empty() || label.front() == '-' || label.back() == '-') return {};
    return label;
}

CertAndKey make_self_signed(std::string_view server_name) {
    PkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    if (!key || !cert) return {};
    // Signing comes last because the signature covers all the fields set before it; X509_sign
    // returns the signature's size, hence the test against 0.
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1 || !set_serial(cert.get(), key.get()) ||
        !set_validity(cert.get()) || !set_names(cert.get(), server_name) ||
        X509_set_pubkey(cert.get(), key.get()) != 1 || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        return {};
    }
    // The caller now owns both pointers. They are either both set or both null, which lets
    // build_tls_config() test the certificate alone.
    return {cert.release(), key.release()};
}

}  // namespace mirantel
