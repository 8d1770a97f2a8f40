/*
 * Seals and opens the routing cache with AES-256-GCM through OpenSSL's EVP interface. DeriveAesKey
 * hashes the API key into the 32-byte key. Seal lays nonce, ciphertext and tag into one buffer,
 * and Open splits that buffer back, decrypts and checks the tag before any plaintext is returned.
 * Each OpenSSL failure is turned into a message string and clears the thread's error queue.
 */
#include "sync/cache_cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace velkor::sync {
namespace {

// Every Open failure after setup shares this text, as does a buffer too short for the tag, so a
// wrong key cannot be told apart from a changed byte.
constexpr char kAuthFailed[] = "cipher: message authentication failed";

// Frees the context on every return path, including each early error.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The text of OpenSSL's most recent error (and clears the thread's queue).
std::string OpensslError(const char* what) {
  // Only the code ERR_get_error returns is reported; ERR_clear_error then drops any others still
  // queued.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

AesKey DeriveAesKey(std::string_view api_key) {
  AesKey key{};
  unsigned int len = 0;
  EVP_Digest(api_key.data(), api_key.size(), key.data(), &len, EVP_sha256(), nullptr);
  return key;
}

Result<std::string> Seal(std::string_view plaintext, const AesKey& key) {
  // The error names the step, as the log line about it does.
  auto cipher_failed = [](const char* what) {
    return Error("creating cipher: " + OpensslError(what));
  };
  auto gcm_failed = [](const char* what) { return Error("creating GCM: " + OpensslError(what)); };
  // EVP_EncryptUpdate takes an int length, so larger inputs are refused before any OpenSSL work.
  if (plaintext.size() > INT_MAX) return Error("creating GCM: plaintext too large");
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  // The cipher is chosen without key or nonce so the nonce length can be set before both are
  // supplied below.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return cipher_failed("aes-256-gcm setup failed");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1) {
    return gcm_failed("gcm nonce length");
  }
  // Sized for the whole layout up front: a 100-byte plaintext gives 128 bytes, with the nonce at
  // 0..11, ciphertext at 12..111 and the tag at 112..127.
  std::string out(kNonceBytes + plaintext.size() + kTagBytes, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(nonce, kNonceBytes) != 1)
    return Error("generating nonce: " + OpensslError("random source failed"));
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
    return cipher_failed("aes key setup failed");
  }
  int n = 0;
  auto* body = nonce + kNonceBytes;
  // Empty plaintext skips the update and yields just nonce and tag, 28 bytes.
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), body, &n, Bytes(plaintext),
                                              static_cast<int>(plaintext.size())) != 1) {
    return gcm_failed("gcm seal failed");
  }
  int tail = 0;
  // GCM writes nothing at Final, so the tag, available only after Final, lands right after the
  // ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), body + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, body + plaintext.size()) !=
          1) {
    return gcm_failed("gcm seal failed");
  }
  return out;
}

Result<std::string> Open(std::string_view sealed, const AesKey& key) {
  if (sealed.size() < kNonceBytes) return Error("ciphertext too short");
  if (sealed.size() < kNonceBytes + kTagBytes || sealed.size() > INT_MAX) {
    return Error(kAuthFailed);
  }
  std::string_view nonce = sealed.substr(0, kNonceBytes);
  std::string_view body = sealed.substr(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
  std::string tag(sealed.substr(sealed.size() - kTagBytes));

  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), Bytes(nonce)) != 1) {
    return Error(OpensslError("aes-256-gcm setup failed"));
  }
  std::string plaintext(body.size(), '\0');
  int n = 0;
  if (!body.empty() &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &n,
                        Bytes(body), static_cast<int>(body.size())) != 1) {
    ERR_clear_error();
    return Error(kAuthFailed);
  }
  int tail = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()) + n,
                          &tail) != 1) {
    ERR_clear_error();
    return Error(kAuthFailed);
  }
  return plaintext;
}

}  // namespace velkor::sync
