/*
 * Packs and unpacks the web files with Brotli and computes the policy sources of inline scripts.
 * inline_script_hashes scans a page for script elements, filters them through has_attribute and
 * passes each remaining body to script_hash_source. The functions share no state; a failed
 * compression throws, while a bad compressed stream gives nullopt.
 */
#include "embed/web_files.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace shell {

std::string brotli_compress(std::string_view bytes) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  // The bound is 0 when it would overflow size_t, so a plain margin stands in for it.
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  // size goes in as the room available and comes back as the length written, which the resize
  // below relies on.
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli: compression failed");
  }
  out.resize(size);
  return out;
}

std::optional<std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  size_t in_left = compressed.size();
  auto in = reinterpret_cast<const uint8_t*>(compressed.data());
  // Starting from "needs more output" enters the loop; each pass empties up to 64 KiB into out,
  // and success, an error or a wish for more input ends it.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  uint8_t buffer[65536];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t out_left = sizeof buffer;
    uint8_t* next = buffer;
    result = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - out_left);
  }
  BrotliDecoderDestroyInstance(state);
  // A truncated stream asks for more input; trailing bytes after the end are damage too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0) return std::nullopt;
  return out;
}

std::string script_hash_source(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // 32 digest bytes give 4 * 11 = 44 characters, plus one for the NUL that EVP_EncodeBlock writes
  // but leaves out of its count.
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), n) + "'";
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// True when the attribute list of a start tag names `name` as an attribute.
bool has_attribute(std::string_view attributes, std::string_view name) {
  std::string attrs = lower(attributes);
  for (size_t at = attrs.find(name); at != std::string::npos; at = attrs.find(name, at + 1)) {
    // The name must stand alone: in data-src="a" the match for src follows a '-', so it is
    // rejected and the search goes on one character later.
    bool starts = at == 0 || std::isspace(static_cast<unsigned char>(attrs[at - 1]));
    size_t end = at + name.size();
    bool ends = end == attrs.size() || attrs[end] == '=' || std::isspace(static_cast<unsigned char>(attrs[end])) ||
                attrs[end] == '/';
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> hashes;
  // Lowering works byte by byte and keeps the length, so offsets found in folded also fit html.
  // Bodies are cut from html, because a hash of the folded text would not match the script.
  std::string folded = lower(html);
  size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    size_t name_end = at + 7;
    // Another character here means a longer name, such as <scripts>, and the scan resumes after
    // it.
    if (name_end < folded.size() && !std::isspace(static_cast<unsigned char>(folded[name_end])) &&
        folded[name_end] != '>') {
      at = name_end;
      continue;
    }
    size_t tag_end = folded.find('>', name_end);
    if (tag_end == std::string::npos) break;
    size_t close = folded.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    std::string_view attributes = html.substr(name_end, tag_end - name_end);
    std::string_view body = html.substr(tag_end + 1, close - tag_end - 1);
    if (!has_attribute(attributes, "src") && !body.empty()) hashes.push_back(script_hash_source(body));
    // Resuming past "</script" means that a "<script" inside a body is not taken for a new
    // element.
    at = close + 8;
  }
  return hashes;
}

}  // namespace shell
