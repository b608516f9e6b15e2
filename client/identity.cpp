/*
 * Converts the client's two private keys to an 80-byte file image and back, and obtains them at
 * start-up. load_or_create_identity inspects the path first: whatever exists there goes to
 * read_identity, which checks size and digest through decode_identity, and only a missing file
 * leads to fresh random keys, encode_identity and an atomic create. If that create finds a file
 * already there, the reading path is taken instead, so processes racing on one folder end up with
 * the same keys.
 */
#include "client/identity.h"

#include <algorithm>

#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace mirantel::client {
namespace {

// Hashed ahead of the keys, so the same 64 bytes hashed for another purpose give a different
// digest. Changing this text makes existing key files fail their check.
constexpr std::string_view check_label = "MR1-CLIENT-KEY";

std::array<std::uint8_t, identity_check_len> key_check(std::span<const std::uint8_t> keys) noexcept {
    std::array<std::uint8_t, identity_check_len> out{};
    crypto::Blake2b h(identity_check_len);
    h.update(crypto::as_bytes(check_label));
    h.update(keys);
    (void)h.final(out);
    return out;
}

platform::Error damaged(const std::string& path, const char* why) {
    return platform::Error{0, "key file " + path + " is damaged (" + why + "); move it away to create a new identity"};
}

platform::Result<ClientIdentity> read_identity(const std::string& path) {
    auto file = platform::open_read(path);
    if (!file) return platform::Error{file.error().code, "cannot read key file " + path + ": " + file.error().text};
    // One byte longer than a valid file, so an oversized file shows up as 81 bytes and fails the
    // size test instead of passing as its first 80.
    crypto::Secret<identity_file_len + 1> buf;
    auto got = file->read_into(buf.span());
    if (!got) return platform::Error{got.error().code, "cannot read key file " + path + ": " + got.error().text};
    if (*got != identity_file_len) return damaged(path, "wrong size");
    auto id = decode_identity(buf.span().first(identity_file_len));
    if (!id) return damaged(path, "check failed");
    return std::move(*id);
}

}  // namespace

IdentityBytes encode_identity(const ClientIdentity& id) noexcept {
    IdentityBytes out;
    std::copy_n(id.signing_seed.data(), 32, out.data());
    std::copy_n(id.static_private.data(), 32, out.data() + 32);
    const auto check = key_check(out.span().first(identity_keys_len));
    std::copy(check.begin(), check.end(), out.data() + identity_keys_len);
    return out;
}

std::optional<ClientIdentity> decode_identity(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() != identity_file_len) return std::nullopt;
    const auto check = key_check(bytes.first(identity_keys_len));
    if (!crypto::equal_ct(check, bytes.subspan(identity_keys_len))) return std::nullopt;
    ClientIdentity id;
    id.signing_seed.assign(bytes.first(32));
    id.static_private.assign(bytes.subspan(32, 32));
    return id;
}

platform::Result<ClientIdentity> load_or_create_identity(const std::string& dir) {
    const std::string path = platform::join_path(dir, identity_file_name);
    auto kind = platform::path_kind(path);
    if (!kind) return platform::Error{kind.error().code, "cannot inspect key file " + path + ": " + kind.error().text};
    // A file that is present, even an empty one, goes to the reader and fails there, so a damaged
    // key is not replaced by a new one.
    if (*kind != platform::PathKind::missing) return read_identity(path);

    if (auto made = platform::make_directories(dir); !made) {
        return platform::Error{made.error().code, "cannot create config folder " + dir + ": " + made.error().text};
    }
    // One draw covers both keys: bytes 0 to 31 become the seed and 32 to 63 the X25519 key.
    crypto::Secret<identity_keys_len> fresh;
    if (auto r = platform::os_random(fresh.span()); !r) {
        return platform::Error{r.error().code, "random source failed: " + r.error().text};
    }
    ClientIdentity id;
    id.signing_seed.assign(fresh.span().first(32));
    id.static_private.assign(fresh.span().subspan(32));
    const IdentityBytes bytes = encode_identity(id);
    auto made = platform::create_file_atomically(path, bytes.span(), 0600);
    if (made) return id;
    // Another mirantel created it first: its identity is the one to use.
    if (platform::is_already_exists(made.error())) return read_identity(path);
    return platform::Error{made.error().code, "cannot create key file " + path + ": " + made.error().text};
}

}  // namespace mirantel::client
