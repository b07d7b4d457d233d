/*
 * Computes hex digests, keyed digests and random identifiers with OpenSSL. Both streaming hashers
 * own a digest context behind a void pointer: the constructor makes it, update feeds it,
 * hex_digest finishes it and the destructor frees it. The one-shot digest functions run a local
 * hasher through that same path, and the random identifiers start from the raw bytes of
 * random_bytes.
 */
#include "base/hashing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/errors.h"

namespace base {
namespace {

std::string to_hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half first: the byte 0xA3 becomes a, then 3.
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0xF]);
  }
  return out;
}

void* new_digest(const EVP_MD* md, const char* name) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Freeing a null context does nothing, so one branch serves both failures. It has to free here,
  // as a hasher's destructor does not run when its constructor throws.
  if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::runtime_error(std::string(name) + " unavailable");
  }
  return ctx;
}

void update_digest(void* ctx, std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), data.data(), data.size());
}

std::string finish_digest(void* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The context takes no more data after this without a new init. len comes back as 32 for SHA-256
  // (64 digits) and 20 for SHA-1 (40 digits).
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx), md, &len);
  return to_hex(md, len);
}

}  // namespace

Sha256::Sha256() : ctx_(new_digest(EVP_sha256(), "SHA-256")) {}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::string_view data) { update_digest(ctx_, data); }
std::string Sha256::hex_digest() { return finish_digest(ctx_); }

Sha1::Sha1() : ctx_(new_digest(EVP_sha1(), "SHA-1")) {}
Sha1::~Sha1() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha1::update(std::string_view data) { update_digest(ctx_, data); }
std::string Sha1::hex_digest() { return finish_digest(ctx_); }

std::string sha1_hex(std::string_view data) {
  Sha1 h;
  h.update(data);
  return h.hex_digest();
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex_digest();
}

void Sha256::update_from_file(const std::filesystem::path& path, std::optional<uint64_t> length) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) throw errno_error("cannot read " + path.string());
  std::vector<char> buf(1 << 20);
  // Without a length the count starts so high that the end of the file stops the loop.
  uint64_t left = length.value_or(UINT64_MAX);
  while (left > 0) {
    // A length of 2,500,000 is read as 1,048,576 bytes twice, then 402,848.
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    size_t got = std::fread(buf.data(), 1, want, f.get());
    if (got > 0) update(std::string_view(buf.data(), got));
    left -= got;
    if (got < want) {
      // A read error, or a file shorter than the length asked for.
      if (std::ferror(f.get()) || (length && left > 0)) throw errno_error("cannot read " + path.string(), EIO);
      break;
    }
  }
}

std::string sha256_file(const std::filesystem::path& path) {
  Sha256 h;
  h.update_from_file(path);
  return h.hex_digest();
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return to_hex(md, len);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Looks at all bytes wherever the first difference lies, and reads a.size() bytes from both,
  // hence the length test before it.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("OS random source unavailable");
  return out;
}

std::string random_hex(size_t n) {
  // Rounds up for an odd n: 5 digits take 3 bytes, whose 6 digits are cut to 5.
  std::string bytes = random_bytes((n + 1) / 2);
  return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()).substr(0, n);
}

std::string uuid4_hex() {
  std::string b = random_bytes(16);
  // The version: a byte 0xAB becomes 0x4B, so digit 13 is 4.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  // The variant: 0xFF becomes 0xBF, so digit 17 is 8, 9, a or b.
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  return to_hex(reinterpret_cast<const unsigned char*>(b.data()), b.size());
}

}  // namespace base
