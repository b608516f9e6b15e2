// proto/crypto.cpp -- library start-up, wiping, constant-time compare, the OpenSSL digests
// (SHA-256, BLAKE2s-256) and base64url. BLAKE2b and its HMAC live in crypto_blake2b.cpp,
// the AEAD in crypto_aead.cpp, the curves in crypto_curves.cpp.
#include "proto/crypto.h"

#include <array>
#include <atomic>
#include <cstdlib>

#include <openssl/evp.h>
#include <sodium.h>

namespace mirantel::crypto {
namespace {

constexpr int base64_variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

// Explicitly fetched digests: an implicit fetch on every use costs a method-store look-up
// per hash, which matters for BLAKE2s on every log event. Fetched once, kept for the process.
struct Digests {
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD* blake2s_256 = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
};

const Digests& digests() noexcept {
    static const Digests d;
    return d;
}

// Digest contexts are reused from a small process-wide set of slots, so a digest allocates
// nothing once each thread that hashes at the same time has found a context there. Not a
// thread_local object: with mingw-w64's emulated thread-local storage its destructor may run
// after the storage was freed. The slots are plain atomic pointers with nothing to destroy, so a
// thread still hashing while the process exits finds them intact; the contexts they hold stay
// reachable until the end. A context that finds every slot taken is freed.
constexpr std::size_t context_slots = 16;
constinit std::array<std::atomic<EVP_MD_CTX*>, context_slots> idle_contexts{};

class PooledContext {
public:
    PooledContext() noexcept {
        for (auto& slot : idle_contexts) {
            ctx_ = slot.exchange(nullptr, std::memory_order_acquire);
            if (ctx_ != nullptr) return;
        }
        ctx_ = EVP_MD_CTX_new();
    }
    ~PooledContext() {
        if (ctx_ == nullptr) return;
        for (auto& slot : idle_contexts) {
            EVP_MD_CTX* empty = nullptr;
            if (slot.compare_exchange_strong(empty, ctx_, std::memory_order_release, std::memory_order_relaxed)) return;
        }
        EVP_MD_CTX_free(ctx_);
    }
    PooledContext(const PooledContext&) = delete;
    PooledContext& operator=(const PooledContext&) = delete;
    EVP_MD_CTX* get() const noexcept { return ctx_; }

private:
    EVP_MD_CTX* ctx_ = nullptr;
};

// A 32-byte digest over several parts. crypto_init() has checked that the algorithms exist,
// so a failure here means the library could not allocate: there is no sound digest to return
// and no error channel, so the process stops rather than hand out a wrong value.
Digest32 digest32(const EVP_MD* md, std::initializer_list<Bytes> parts) noexcept {
    const PooledContext pooled;
    EVP_MD_CTX* ctx = pooled.get();
    Digest32 out{};
    unsigned int len = 0;
    bool ok = md != nullptr && ctx != nullptr && EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
    for (Bytes part : parts) {
        ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
    if (!ok) std::abort();
    return out;
}

}  // namespace

bool crypto_init() noexcept {
    // sodium_init returns 1 when it has already run; only -1 is a failure.
    if (sodium_init() < 0) return false;
    const Digests& d = digests();
    return d.sha256 != nullptr && d.blake2s_256 != nullptr && EVP_MD_get_size(d.sha256) == 32 &&
           EVP_MD_get_size(d.blake2s_256) == 32;
}

void wipe(void* data, std::size_t len) noexcept {
    if (len != 0) sodium_memzero(data, len);
}

bool equal_ct(Bytes a, Bytes b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- OpenSSL digests ---------------------------------------------------------------------------

Digest32 sha256(Bytes in) noexcept { return digest32(digests().sha256, {in}); }

Digest32 blake2s_256(Bytes in) noexcept { return digest32(digests().blake2s_256, {in}); }

Digest32 blake2s_256(std::initializer_list<Bytes> parts) noexcept {
    return digest32(digests().blake2s_256, parts);
}

// ---- base64url -----------------------------------------------------------------------------------

std::string base64url_encode(Bytes in) {
    std::string text(sodium_base64_encoded_len(in.size(), base64_variant), '\0');
    sodium_bin2base64(text.data(), text.size(), in.data(), in.size(), base64_variant);
    text.pop_back();  // the library's terminator
    return text;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
    // Room for the longest possible result, and never an empty buffer.
    std::vector<std::uint8_t> bin(text.size() / 4 * 3 + 3);
    std::size_t bin_len = 0;
    const char* end = nullptr;
    // The library stops at the first character outside the alphabet ('=' included for this
    // variant) and refuses an impossible length or non-zero bits after the last full byte; a
    // stop before the end of the text is a refusal too.
    if (sodium_base642bin(bin.data(), bin.size(), text.data(), text.size(), nullptr, &bin_len, &end,
                          base64_variant) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bin.resize(bin_len);
    return bin;
}

}  // namespace mirantel::crypto
