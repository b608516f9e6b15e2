// server/tls_internal.h -- the OpenSSL objects behind TlsConfig. Internal to server/tls*.cpp.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "server/tls.h"

namespace mirantel {

struct TlsConfig::Impl {
    SSL_CTX* ctx = nullptr;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    ~Impl();
};

// The text of the oldest queued OpenSSL error (or `fallback`), emptying the queue.
std::string tls_error_text(const char* fallback);

// A fresh P-256 key and its self-signed certificate; nullptr on failure (error queue set).
struct CertAndKey {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
};
CertAndKey make_self_signed(std::string_view server_name);

}  // namespace mirantel
