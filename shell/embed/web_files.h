#pragma once
// The built web interface as the window program carries it: each file's bytes
// Brotli-compressed, keyed by its path with a leading "/", and the SHA-256
// script sources ("'sha256-<Base64>'") of the pages' inline scripts.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct WebFiles {
  std::map<std::string, std::string, std::less<>> files;  // path -> compressed bytes
  std::vector<std::string> global_hashes;                 // added to every page
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes;  // path -> its own
};

// The interface compiled into this program.
const WebFiles& embedded_web_files();

// Brotli at the highest quality; throws std::runtime_error when the encoder fails.
std::string brotli_compress(std::string_view bytes);
// The original bytes, or nullopt for a stream that is not whole valid Brotli.
std::optional<std::string> brotli_decompress(std::string_view compressed);

// "'sha256-" + Base64(SHA-256(text)) + "'": a script source of a policy.
std::string script_hash_source(std::string_view text);

// The script sources of the inline scripts of an HTML page, in document
// order: every <script> element without a src attribute and with a body.
std::vector<std::string> inline_script_hashes(std::string_view html);

}  // namespace shell
