// bench/tls_memory_client.h -- a TLS 1.3 client over memory buffers, for the TLS benchmark and the
// load tool: the socket (or the server session) is the caller's, so a handshake can be driven
// step by step and its server side timed alone.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <span>
#include <vector>

namespace mirantel::test {

struct MemoryClient {
    // `groups` (OpenSSL's list form) puts its first entry's key share into the ClientHello;
    // nullptr keeps OpenSSL's defaults.
    explicit MemoryClient(const char* groups) {
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        if (groups) SSL_CTX_set1_groups_list(ctx, groups);
        ssl = SSL_new(ctx);
        rbio = BIO_new(BIO_s_mem());
        wbio = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(rbio, -1);
        SSL_set_bio(ssl, rbio, wbio);
        SSL_set_connect_state(ssl);
    }
    ~MemoryClient() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    MemoryClient(const MemoryClient&) = delete;
    MemoryClient& operator=(const MemoryClient&) = delete;

    // Advances the handshake; false on a TLS error.
    bool step() {
        ERR_clear_error();
        const int rc = SSL_do_handshake(ssl);
        if (rc == 1) return true;
        const int e = SSL_get_error(ssl, rc);
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
    }
    // What the client has to send so far.
    std::vector<std::uint8_t> output() {
        std::vector<std::uint8_t> out(BIO_ctrl_pending(wbio));
        if (out.empty()) return out;
        const int got = BIO_read(wbio, out.data(), static_cast<int>(out.size()));
        out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return out;
    }
    void input(std::span<const std::uint8_t> b) { BIO_write(rbio, b.data(), static_cast<int>(b.size())); }
    bool done() const { return SSL_is_init_finished(ssl) == 1; }

    SSL_CTX* ctx;
    SSL* ssl;
    BIO* rbio;
    BIO* wbio;
};

}  // namespace mirantel::test
