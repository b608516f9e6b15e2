/*
 * Runs server-side TLS 1.3 entirely in memory. A configuration holds the certificate, key and
 * OpenSSL context, and the sessions created from it share that context. Ciphertext passed to
 * feed() lands in a read BIO, take_plaintext() decrypts from there, and whatever OpenSSL produces
 * goes through a write BIO into a buffer that the caller empties with pending_output() and
 * consume_output(). Any call that may make OpenSSL write, reads included, drains the write BIO
 * afterwards. The error queue is cleared before TLS calls because SSL_get_error() consults it, and
 * a stale entry would look like a fresh failure.
 */
#include "server/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>

#include "server/tls_internal.h"

namespace mirantel {
namespace {

constexpr const char* cipher_suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* groups = "P-384:X25519:P-256";
// Must keep the same order as `groups`: this list picks among the shares sent, that one governs
// the retry when none is usable.
constexpr std::array<std::uint16_t, 3> group_preference = {tls_group_secp384r1, tls_group_x25519,
                                                           tls_group_secp256r1};
constexpr int key_share_extension = 51;
constexpr std::size_t write_chunk = 16384;   // one TLS record of plaintext

int group_nid(std::uint16_t group) noexcept {
    switch (group) {
    case tls_group_secp384r1: return NID_secp384r1;
    case tls_group_x25519: return NID_X25519;
    // Covers secp256r1, the only other value preferred_key_share_group() can return.
    default: return NID_X9_62_prime256v1;
    }
}

// OpenSSL takes the first key share in the client's order that it supports; this system wants
// its own order to win among the shares the client sent. Narrowing the connection's group list
// to the chosen group before the extensions are parsed makes OpenSSL take exactly that share.
// Without a usable share the full list stays and a HelloRetryRequest follows our order.
int on_client_hello(SSL* ssl, int*, void*) {
    const unsigned char* body = nullptr;
    std::size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, key_share_extension, &body, &len) == 1) {
        if (auto g = preferred_key_share_group({body, len})) {
            int nid = group_nid(*g);
            SSL_set1_groups(ssl, &nid, 1);
        }
    }
    // A malformed extension does not fail here; the group list stays as it was and OpenSSL's own
    // parser judges the hello.
    return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

std::string tls_error_text(const char* fallback) {
    unsigned long e = ERR_get_error();
    // Only the oldest error is reported; later ones are dropped so they cannot be blamed on the
    // next call.
    ERR_clear_error();
    if (e == 0) return fallback;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// Walks the whole list before choosing, so a malformed tail rejects it even after a good share. If
// the client sends X25519 and then P-384, bits 1 and 0 are set (offered = 3) and the second loop
// returns P-384, the lower index.
std::optional<std::uint16_t> preferred_key_share_group(std::span<const std::uint8_t> body) {
    if (body.size() < 2) return std::nullopt;
    std::size_t list_len = static_cast<std::size_t>(body[0]) << 8 | body[1];
    // The list must fill the body exactly: one X25519 share takes 4 + 32 = 36 bytes, so the body
    // is 38 long.
    if (list_len != body.size() - 2) return std::nullopt;
    std::uint32_t offered = 0;   // bit i: the client sent a share for group_preference[i]
    for (std::size_t at = 2; at < body.size();) {
        if (body.size() - at < 4) return std::nullopt;
        std::uint16_t group = static_cast<std::uint16_t>(body[at] << 8 | body[at + 1]);
        std::size_t key_len = static_cast<std::size_t>(body[at + 2]) << 8 | body[at + 3];
        // Compared by subtraction from what remains, so `at` never steps past the end; the check
        // above guarantees at least 4 bytes here.
        if (body.size() - at - 4 < key_len) return std::nullopt;
        for (std::size_t i = 0; i < group_preference.size(); ++i) {
            if (group_preference[i] == group) offered |= 1u << i;
        }
        at += 4 + key_len;
    }
    for (std::size_t i = 0; i < group_preference.size(); ++i) {
        if (offered & (1u << i)) return group_preference[i];
    }
    return std::nullopt;
}

// ---- TlsConfig -----------------------------------------------------------------------------

TlsConfig::Impl::~Impl() {
    SSL_CTX_free(ctx);
    X509_free(cert);
    EVP_PKEY_free(key);
}

TlsConfig::TlsConfig(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
TlsConfig::~TlsConfig() = default;

std::vector<std::uint8_t> TlsConfig::certificate_der() const {
    unsigned char* der = nullptr;
    // With a null `der`, OpenSSL allocates the buffer itself, so it must be released with
    // OPENSSL_free().
    int len = i2d_X509(impl_->cert, &der);
    if (len <= 0) return {};
    std::vector<std::uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

platform::Result<std::shared_ptr<const TlsConfig>> build_tls_config(std::string_view server_name) {
    ERR_clear_error();
    auto impl = std::make_unique<TlsConfig::Impl>();
    CertAndKey ck = make_self_signed(server_name);
    // Ownership moves to `impl` before any check, so its destructor frees everything on each early
    // return. The context takes its own references to the certificate and key later.
    impl->cert = ck.cert;
    impl->key = ck.key;
    if (!impl->cert) return platform::Error{0, tls_error_text("certificate generation failed")};
    impl->ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX* ctx = impl->ctx;
    // The chain stops at the first refusal, so a null context never reaches the setters and the
    // queue holds the error of the step that failed.
    bool ok = ctx && SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
              SSL_CTX_set_ciphersuites(ctx, cipher_suites) == 1 && SSL_CTX_set1_groups_list(ctx, groups) == 1 &&
              SSL_CTX_use_certificate(ctx, impl->cert) == 1 && SSL_CTX_use_PrivateKey(ctx, impl->key) == 1 &&
              SSL_CTX_check_private_key(ctx) == 1 && SSL_CTX_set_num_tickets(ctx, 0) == 1;
    if (!ok) return platform::Error{0, tls_error_text("TLS configuration refused")};
    // With zero tickets above and the session cache off below, no session is resumed and every
    // connection makes a full handshake.
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_client_hello_cb(ctx, on_client_hello, nullptr);
    return std::shared_ptr<const TlsConfig>(std::make_shared<TlsConfig>(std::move(impl)));
}

// ---- TlsSession ----------------------------------------------------------------------------

struct TlsSession::Impl {
    std::shared_ptr<const TlsConfig> config;   // keeps the SSL_CTX alive
    SSL* ssl = nullptr;
    BIO* rbio = nullptr;   // owned by ssl
    BIO* wbio = nullptr;   // owned by ssl
    std::vector<std::uint8_t> out;
    // Bytes of `out` already consumed; the unsent ones run from here to the end, and out_offset
    // never exceeds out.size().
    std::size_t out_offset = 0;
    bool close_notify = false;

    ~Impl() { SSL_free(ssl); }

    std::size_t out_pending() const noexcept { return out.size() - out_offset; }

    // Moves whatever OpenSSL wrote into our own output buffer.
    void drain() {
        std::size_t n = BIO_ctrl_pending(wbio);
        if (n == 0) return;
        // Drops the consumed prefix before appending, so the buffer does not grow with bytes
        // already sent. This moves the data and invalidates spans from pending_output().
        if (out_offset > 0) {
            out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_offset));
            out_offset = 0;
        }
        std::size_t old = out.size();
        out.resize(old + n);
        int got = BIO_read(wbio, out.data() + old, static_cast<int>(n));
        out.resize(old + static_cast<std::size_t>(got > 0 ? got : 0));
    }
};

TlsSession::TlsSession(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
TlsSession::~TlsSession() = default;

platform::Result<std::unique_ptr<TlsSession>> TlsSession::create(const std::shared_ptr<const TlsConfig>& config) {
    ERR_clear_error();
    auto impl = std::make_unique<Impl>();
    impl->config = config;
    impl->ssl = SSL_new(config->impl().ctx);
    impl->rbio = BIO_new(BIO_s_mem());
    impl->wbio = BIO_new(BIO_s_mem());
    if (!impl->ssl || !impl->rbio || !impl->wbio) {
        // Until SSL_set_bio() hands them over, the BIOs belong to nobody else; the destructor
        // frees only `ssl`.
        BIO_free(impl->rbio);
        BIO_free(impl->wbio);
        return platform::Error{0, tls_error_text("TLS session creation failed")};
    }
    // An empty memory BIO reports "retry" instead of end of file.
    BIO_set_mem_eof_return(impl->rbio, -1);
    SSL_set_bio(impl->ssl, impl->rbio, impl->wbio);
    SSL_set_accept_state(impl->ssl);
    return std::unique_ptr<TlsSession>(new TlsSession(std::move(impl)));
}

bool TlsSession::wants_read() const noexcept {
    const Impl& s = *impl_;
    // Undelivered plaintext holds back reading until take_plaintext() has fetched it.
    if (s.close_notify || SSL_pending(s.ssl) > 0) return false;
    if (BIO_ctrl_pending(s.rbio) >= tls_input_limit) return false;
    // During the handshake, pending output must leave first; afterwards, unsent output does not
    // stop reading.
    return SSL_is_init_finished(s.ssl) || s.out_pending() == 0;
}

bool TlsSession::feed(std::span<const std::uint8_t> ciphertext) noexcept {
    Impl& s = *impl_;
    ERR_clear_error();
    if (!ciphertext.empty() &&
        BIO_write(s.rbio, ciphertext.data(), static_cast<int>(ciphertext.size())) != static_cast<int>(ciphertext.size())) {
        return false;
    }
    if (!SSL_is_init_finished(s.ssl)) {
        int rc = SSL_do_handshake(s.ssl);
        // Drained before the result is judged, so an alert written by a failed handshake still
        // reaches the output buffer.
        s.drain();
        if (rc != 1) {
            int err = SSL_get_error(s.ssl, rc);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                return false;
            }
        }
    }
    return true;
}

// Reads until `into` is full or OpenSSL needs more input. With a 4096-byte buffer and a 5000-byte
// record it returns 4096, and the other 904 bytes wait for the next call.
std::optional<std::size_t> TlsSession::take_plaintext(std::span<std::uint8_t> into) noexcept {
    Impl& s = *impl_;
    std::size_t got = 0;
    ERR_clear_error();
    while (got < into.size() && !s.close_notify) {
        std::size_t n = 0;
        int rc = SSL_read_ex(s.ssl, into.data() + got, into.size() - got, &n);
        if (rc == 1) {
            got += n;
            continue;
        }
        int err = SSL_get_error(s.ssl, rc);
        if (err == SSL_ERROR_ZERO_RETURN) {
            s.close_notify = true;
        } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            s.drain();
            return std::nullopt;
        }
        break;
    }
    s.drain();   // a KeyUpdate answer, for example
    return got;
}

// Set only while take_plaintext() reads into a non-empty buffer, so feed() alone never reveals a
// close.
bool TlsSession::peer_closed() const noexcept { return impl_->close_notify; }

bool TlsSession::may_send_data() const noexcept { return SSL_is_init_finished(impl_->ssl) == 1; }

bool TlsSession::expects_client_hello() const noexcept {
    if (SSL_is_init_finished(impl_->ssl) == 1) return false;
    // Once its flight is out, a TLS 1.3 server waits in the early-data state for the client's
    // Finished, which costs no more than a MAC.
    switch (SSL_get_state(impl_->ssl)) {
    case TLS_ST_EARLY_DATA:
    case TLS_ST_SR_END_OF_EARLY_DATA:
    case TLS_ST_SR_FINISHED: return false;
    default: return true;
    }
}

std::optional<std::size_t> TlsSession::write_plaintext(std::span<const std::uint8_t> plain) noexcept {
    Impl& s = *impl_;
    if (!may_send_data() || plain.empty()) return std::size_t{0};
    std::size_t accepted = 0;
    ERR_clear_error();
    // The limit counts ciphertext but chunks are plaintext, so record overhead (22 bytes each) can
    // pass it slightly. From an empty buffer, 70000 bytes go as three chunks of 16384 (49218
    // encrypted), then one of 16318; that leaves 65558 pending and returns 65470.
    while (accepted < plain.size() && s.out_pending() < tls_output_limit) {
        std::size_t chunk = std::min({plain.size() - accepted, write_chunk, tls_output_limit - s.out_pending()});
        std::size_t n = 0;
        int rc = SSL_write_ex(s.ssl, plain.data() + accepted, chunk, &n);
        s.drain();
        if (rc != 1) {
            int err = SSL_get_error(s.ssl, rc);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
            ERR_clear_error();
            return std::nullopt;
        }
        accepted += n;
    }
    return accepted;
}

// The view lasts only until the next feed(), take_plaintext(), write_plaintext() or
// consume_output().
std::span<const std::uint8_t> TlsSession::pending_output() const noexcept {
    return {impl_->out.data() + impl_->out_offset, impl_->out_pending()};
}

void TlsSession::consume_output(std::size_t n) noexcept {
    Impl& s = *impl_;
    // Clamped, so a count larger than what is pending just empties the buffer.
    s.out_offset += std::min(n, s.out_pending());
    if (s.out_offset == s.out.size()) {
        s.out.clear();
        s.out_offset = 0;
    }
}

}  // namespace mirantel
