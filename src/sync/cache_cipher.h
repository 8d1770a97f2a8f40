#pragma once
// The sealed form of the routing cache: AES-256-GCM under SHA-256(API key),
// laid out as 12-byte nonce | ciphertext | 16-byte tag, no additional data.
// The layout has no header or version: a file is recognised only by opening it.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velkor::sync {

inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;

using AesKey = std::array<uint8_t, 32>;

// SHA-256 of the API key's bytes, used directly as the AES-256 key.
AesKey DeriveAesKey(std::string_view api_key);

// Encrypts plaintext under key with a fresh random nonce. An error names the
// step that failed first: "creating cipher: ...", "creating GCM: ..." or
// "generating nonce: ...".
Result<std::string> Seal(std::string_view plaintext, const AesKey& key);

// Opens a sealed buffer. Errors: "ciphertext too short" below the nonce's
// length; "cipher: message authentication failed" for a wrong key, a changed
// byte or a buffer too short to hold the tag.
Result<std::string> Open(std::string_view sealed, const AesKey& key);

}  // namespace velkor::sync
