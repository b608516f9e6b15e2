/*
 * Loads the server's two 32-byte secrets from the key file, or draws and stores them when the file
 * is missing. Creation turns into loading if another process puts the file there first. Both
 * routes end in identity_from, which splits the bytes and attaches the volume warning.
 */
#include "server/key_file.h"

#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace mirantel {
namespace {

constexpr unsigned key_file_mode = 0600;

// Code 0 marks a failure described by its text alone, with no system error behind it.
platform::Error failure(std::string text) { return platform::Error{0, std::move(text)}; }

std::optional<std::string> volume_warning(const std::string& path) {
    auto kind = platform::file_system_kind(path);
    // A volume whose kind cannot be determined gives no warning and does not fail the load.
    if (!kind || *kind == platform::FileSystemKind::other) return std::nullopt;
    return "Volume holding " + path +
           " has no persistent file ACLs (FAT32/exFAT USB?): anyone with access to the drive can read miranteld.key";
}

LoadedKey identity_from(const crypto::Secret<key_file_len>& bytes, const std::string& path) {
    LoadedKey key;
    // Bytes 0 to 31 are the seed and 32 to 63 the X25519 key. Another split would give existing
    // files a different identity.
    key.identity.ed25519_seed.assign(bytes.span().first(32));
    key.identity.x25519_private.assign(bytes.span().subspan(32, 32));
    key.warning = volume_warning(path);
    return key;
}

platform::Result<LoadedKey> load_key(const std::string& path) {
    auto file = platform::open_read(path);
    if (!file) {
        const platform::Error& e = file.error();
        if (platform::is_link_refusal(e) || platform::is_not_regular(e)) {
            return failure("refusing to read symlink/reparse point or non-regular key file");
        }
        return e;
    }
    // One byte more than a key, so a longer file is told apart from a good one.
    crypto::Secret<key_file_len + 1> buffer;
    auto got = file->read_into(buffer.span());
    if (!got) return got.error();
    // An empty or short file fails here just as a long one does. It is left in place, since
    // replacing it would change the server's identity.
    if (*got != key_file_len) return failure("corrupt miranteld.key (expected 64 bytes)");
    return identity_from(crypto::Secret<key_file_len>(buffer.span().first(key_file_len)), path);
}

platform::Result<LoadedKey> create_key(const std::string& path) {
    if (!platform::parent_directory(path)) return failure("key path has no parent");
    crypto::Secret<key_file_len> fresh;
    if (platform::Status s = platform::os_random(fresh.span().first(32)); !s) return s.error();   // Ed25519 seed
    if (platform::Status s = platform::os_random(fresh.span().subspan(32)); !s) return s.error(); // X25519 key
    // The key is stored before it is returned, so the server does not run with an identity that
    // failed to reach the file.
    platform::Status created = platform::create_file_atomically(path, fresh.span(), key_file_mode);
    if (!created) {
        // Another server on the same home won the race: both must end with its identity.
        if (platform::is_already_exists(created.error())) return load_key(path);
        return created.error();
    }
    return identity_from(fresh, path);
}

}  // namespace

platform::Result<LoadedKey> load_or_create_key(const std::string& home) {
    const std::string path = platform::join_path(home, key_file_name);
    auto kind = platform::path_kind(path);
    if (!kind) return kind.error();
    // The file may appear between this check and the creation, which create_key handles. Whatever
    // already exists goes to load_key and is not overwritten.
    if (*kind == platform::PathKind::missing) return create_key(path);
    return load_key(path);
}

}  // namespace mirantel
