// dependency-signer: stands in for the family's release tooling. Makes an
// Ed25519 key pair, signs manifest envelopes, packs archives (also bad ones,
// from a JSON list of members, for tests) and publishes a release into a
// folder that dependency-server serves.
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "base/command_line.h"
#include "base/files.h"
#include "base/hashing.h"
#include "tessarine_shared/dependency_manifest.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Runs one subcommand per call: make a key, print its public half, sign a payload, pack an archive
// or publish a release. Signing goes from load_private through envelope_for, which wraps the exact
// payload text with the signature made by sign. Packing opens a writer chosen by file name, adds a
// folder tree, a JSON member list or both, and must close the writer to finish the archive.
// Publishing copies and hashes the archives first and writes the signed manifest that names them
// last. Failures that the code checks itself end in die, with a message on stderr and exit code 1.
[[noreturn]] void die(const std::string& message) {
  std::cerr << "dependency-signer: " << message << "\n";
  std::exit(1);
}

std::string base64(const std::string& data) {
  // EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a closing NUL, which its
  // result does not count. A 64-byte signature needs 4 * 22 = 88 characters and a buffer of 89;
  // the resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string read_file(const fs::path& path) {
  auto text = base::read_text(path);
  // die does not return, so the value is present on the next line.
  if (!text) die("cannot read " + path.string());
  return *text;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key load_private(const fs::path& path) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) die("cannot open " + path.string());
  Key key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // Other key types are refused here because sign relies on Ed25519: it passes no digest and
  // reserves 64 bytes for the signature.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) die("not an Ed25519 private key: " + path.string());
  return key;
}

std::string public_key_b64(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself. The bytes are copied into a
  // string before that buffer is released with OPENSSL_free.
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) die("cannot encode the public key");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return base64(out);
}

std::string sign(EVP_PKEY* key, const std::string& payload) {
  // The signature covers the domain string followed by the payload, so a verifier must put the
  // same prefix in front of the payload text.
  std::string message(tessarine_shared::DEPENDENCY_SIGNING_DOMAIN);
  message += payload;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 64;
  std::string sig(64, '\0');
  // The digest argument is null because Ed25519 does its own hashing and takes the message in one
  // call. len goes in as the room available and comes out as the bytes written.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    die("signing failed");
  }
  sig.resize(len);
  return base64(sig);
}

json envelope_for(EVP_PKEY* key, const std::string& payload) {
  // The payload is kept as a JSON string, not as a nested object, so the signed bytes survive
  // parsing; writing an object out again could change its spacing or key order. It must be valid
  // UTF-8, or dumping the envelope throws.
  return json{{"payload", payload}, {"signature", sign(key, payload)}};
}

void write_text(const fs::path& path, const std::string& text) {
  // A bare file name has no parent, so there is no folder to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) die("cannot write " + path.string());
}

// ---- archives ----

struct WriterFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

std::unique_ptr<struct archive, WriterFree> open_writer(const fs::path& out) {
  std::unique_ptr<struct archive, WriterFree> a(archive_write_new());
  // Only the file name decides the format. Format and filter have to be set before the archive is
  // opened for writing.
  auto format = tessarine_shared::archive_format(out.filename().string());
  if (!format) die("unsupported archive name " + out.filename().string());
  if (*format == tessarine_shared::ArchiveFormat::zip) {
    archive_write_set_format_zip(a.get());
  } else {
    if (*format == tessarine_shared::ArchiveFormat::tar_xz) {
      archive_write_add_filter_xz(a.get());
    } else {
      archive_write_add_filter_gzip(a.get());
    }
    // Restricted pax writes plain ustar headers and adds extended ones only for entries that need
    // them.
    archive_write_set_format_pax_restricted(a.get());
  }
  if (archive_write_open_filename(a.get(), out.c_str()) != ARCHIVE_OK) die(archive_error_string(a.get()));
  return a;
}

// Writes one member from its JSON description. The name and link target go in as given, so a list
// can describe archives that a normal packer would not make. "name" is required, as is "target"
// for links; a missing one throws.
void add_entry(struct archive* a, const json& m) {
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
  std::string type = m.value("type", "file");
  archive_entry_set_pathname(e.get(), m.at("name").get<std::string>().c_str());
  // JSON has no octal numbers, so a list must give the mode in decimal: 493 for 0755.
  archive_entry_set_perm(e.get(), m.value("mode", type == "dir" ? 0755 : 0644));
  // A fixed time keeps the clock out of the member's header; add_file uses the same one.
  archive_entry_set_mtime(e.get(), 1700000000, 0);
  std::string content;
  if (type == "file") {
    archive_entry_set_filetype(e.get(), AE_IFREG);
    content = m.contains("from") ? read_file(m["from"].get<std::string>()) : m.value("content", "");
    if (m.contains("repeat")) {
      std::string unit = content;
      // The count is the total number of copies: "ab" with repeat 3 runs the loop twice and gives
      // "ababab". Zero or one leaves the content as it is.
      for (int i = 1; i < m["repeat"].get<int>(); ++i) content += unit;
    }
    // The size belongs to the header, so the content has to be complete before the header is
    // written.
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(content.size()));
  } else if (type == "dir") {
    archive_entry_set_filetype(e.get(), AE_IFDIR);
  } else if (type == "symlink") {
    archive_entry_set_filetype(e.get(), AE_IFLNK);
    archive_entry_set_symlink(e.get(), m.at("target").get<std::string>().c_str());
  } else if (type == "hardlink") {
    // A hard link is stored as a regular entry that carries a link name and no data, which is why
    // unpacked_bytes has to test for the link name.
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_hardlink(e.get(), m.at("target").get<std::string>().c_str());
  } else if (type == "fifo") {
    archive_entry_set_filetype(e.get(), AE_IFIFO);
  } else {
    die("unknown member type " + type);
  }
  // Warnings are let through: libarchive's failure codes are lower than ARCHIVE_WARN.
  if (archive_write_header(a, e.get()) < ARCHIVE_WARN) die(archive_error_string(a));
  if (!content.empty() && archive_write_data(a, content.data(), content.size()) < 0) die(archive_error_string(a));
}

// Streams a file of any size into the archive.
void add_file(struct archive* a, const fs::path& file, const std::string& name) {
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
  auto perms = fs::status(file).permissions();
  bool exec = (perms & fs::perms::owner_exec) != fs::perms::none;
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  // Only the owner's execute bit is carried over; all other permission differences between source
  // files are levelled out.
  archive_entry_set_perm(e.get(), exec ? 0755 : 0644);
  archive_entry_set_mtime(e.get(), 1700000000, 0);
  // Stored in the header before the data is read, so the file must not change while it is being
  // packed.
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(fs::file_size(file)));
  if (archive_write_header(a, e.get()) < ARCHIVE_WARN) die(archive_error_string(a));
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the stream's fail state, yet its bytes still
    // count. A file of 2.5 MiB gives blocks of 1, 1 and 0.5 MiB; one of exactly 1 MiB gives a
    // second, empty read that is skipped.
    if (in.gcount() > 0 && archive_write_data(a, buf.data(), static_cast<size_t>(in.gcount())) < 0) {
      die(archive_error_string(a));
    }
  }
}

// Members named relative to `root`, without "./", folders before their files.
void add_tree(struct archive* a, const fs::path& root) {
  std::vector<fs::path> paths;
  for (auto& p : fs::recursive_directory_iterator(root)) paths.push_back(p.path());
  // Directory iteration has no set order. Sorting makes the member order repeatable and puts a
  // folder before its contents, since a path sorts ahead of the longer paths that begin with it.
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    std::string name = fs::relative(p, root).generic_string();
    auto st = fs::symlink_status(p);
    if (fs::is_symlink(st)) {
      add_entry(a, json{{"name", name}, {"type", "symlink"}, {"target", fs::read_symlink(p).string()}});
    } else if (fs::is_directory(st)) {
      add_entry(a, json{{"name", name + "/"}, {"type", "dir"}});
    } else if (fs::is_regular_file(st)) {
      add_file(a, p, name);
    }
  }
}

void pack(const fs::path& out, const std::optional<fs::path>& from, const std::optional<fs::path>& spec) {
  if (out.has_parent_path()) fs::create_directories(out.parent_path());
  auto a = open_writer(out);
  // With both sources given, the tree goes in first and the listed members follow in list order.
  if (from) add_tree(a.get(), *from);
  if (spec) {
    for (const auto& m : json::parse(read_file(*spec))) add_entry(a.get(), m);
  }
  // Closing writes the end of the archive and flushes it, so late write errors show up here.
  // Leaving it to WriterFree would lose the result.
  if (archive_write_close(a.get()) != ARCHIVE_OK) die(archive_error_string(a.get()));
}

// Bytes of the regular files in an archive (the unpacked size).
uint64_t unpacked_bytes(const fs::path& file) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(a.get());
  archive_read_support_format_all(a.get());
  if (archive_read_open_filename(a.get(), file.c_str(), 1 << 20) != ARCHIVE_OK) die(archive_error_string(a.get()));
  uint64_t total = 0;
  archive_entry* e = nullptr;
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    // A hard link shares the bytes of its target and is not counted again: a 100-byte file plus a
    // link to it adds up to 100.
    if (archive_entry_filetype(e) == AE_IFREG && !archive_entry_hardlink(e)) total += archive_entry_size(e);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Signs and publishes dependency manifests for tests and local installs", "dependency-signer"};
  // Exactly one subcommand must be given, so the variables shared between them, such as key_path
  // and out_path, are filled by one only.
  app.require_subcommand(1);

  fs::path key_path;
  auto* keygen = app.add_subcommand("keygen", "make an Ed25519 key pair; prints the public key (base64 DER)");
  keygen->add_option("--private", key_path, "where to write the private key (PEM)")->required();

  auto* pub = app.add_subcommand("public-key", "print the public key of a private key");
  pub->add_option("--private", key_path)->required();

  fs::path payload_path, out_path;
  auto* sign_cmd = app.add_subcommand("sign", "print the signed envelope of a payload file");
  sign_cmd->add_option("--private", key_path)->required();
  sign_cmd->add_option("--payload", payload_path)->required();
  sign_cmd->add_option("--out", out_path);

  std::optional<fs::path> from, spec;
  auto* pack_cmd = app.add_subcommand("pack", "pack a folder or a JSON member list (.tar.gz, .tgz, .tar.xz, .zip)");
  pack_cmd->add_option("--out", out_path)->required();
  pack_cmd->add_option("--from", from);
  pack_cmd->add_option("--spec", spec, "JSON list of {name, type: file|dir|symlink|hardlink|fifo, content, mode, target}");

  fs::path root;
  std::string app_name = "quorvane", dependency, id, version, platform = "linux-x64";
  uint64_t sequence = 1;
  // Optional, so that an explicit 0 can be told from an option that was not given.
  std::optional<uint64_t> installed;
  std::vector<fs::path> archives;
  auto* publish = app.add_subcommand("publish", "copy archives under a server root and sign their manifest");
  publish->add_option("--root", root)->required();
  publish->add_option("--app", app_name);
  publish->add_option("--dependency", dependency)->required();
  publish->add_option("--private", key_path)->required();
  publish->add_option("--id", id)->required();
  publish->add_option("--version", version)->required();
  publish->add_option("--platform", platform);
  publish->add_option("--sequence", sequence);
  publish->add_option("--installed-bytes", installed, "default: the archives' unpacked size");
  publish->add_option("--archive", archives)->required();

  if (auto status = base::parse_command_line(app, {argv, argv + argc})) return *status;

  if (*keygen) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) die("keygen failed");
    Key key(raw, EVP_PKEY_free);
    if (key_path.has_parent_path()) fs::create_directories(key_path.parent_path());
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(key_path.c_str(), "wb"), std::fclose);
    // No cipher is passed, so the key is stored without a passphrase and load_private can read it
    // back without asking for one.
    if (!f || PEM_write_PrivateKey(f.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      die("cannot write " + key_path.string());
    }
    std::cout << public_key_b64(key.get()) << "\n";
  } else if (*pub) {
    std::cout << public_key_b64(load_private(key_path).get()) << "\n";
  } else if (*sign_cmd) {
    std::string envelope = envelope_for(load_private(key_path).get(), read_file(payload_path)).dump();
    if (out_path.empty()) {
      std::cout << envelope << "\n";
    } else {
      write_text(out_path, envelope);
    }
  } else if (*pack_cmd) {
    if (!from && !spec) die("pack needs --from or --spec");
    pack(out_path, from, spec);
  } else if (*publish) {
    // The URLs name the production origin, not the address of the server that will serve this
    // folder.
    std::string host = tessarine_shared::production_download_origin();
    fs::path release_dir = root / app_name / dependency / id;
    fs::create_directories(release_dir);
    json list = json::array();
    uint64_t unpacked = 0;
    for (const auto& a : archives) {
      std::string name = a.filename().string();
      // Publishing the same id again replaces its archives. All archives of a release share this
      // folder, so their file names must differ.
      fs::copy_file(a, release_dir / name, fs::copy_options::overwrite_existing);
      list.push_back({{"kind", "component"},
                      {"url", host + "/deps/" + app_name + "/" + dependency + "/" + id + "/" + name},
                      {"name", name},
                      {"sha256", base::sha256_file(a)},
                      {"sizeBytes", fs::file_size(a)}});
      if (!installed) unpacked += unpacked_bytes(a);
    }
    json manifest = {{"schemaVersion", 1},
                     {"component", dependency},
                     {"sequence", sequence},
                     {"entries", json::array({json{{"platform", platform},
                                                   {"id", id},
                                                   {"version", version},
                                                   {"installedBytes", installed.value_or(std::max<uint64_t>(unpacked, 1))},
                                                   {"archives", list}}})}};
    // Lies one level above the release folder, so each publish replaces the manifest of the
    // previous one, and the new one lists just this release. The sequence is not read from the old
    // manifest; the caller has to pass it, or it is 1.
    write_text(root / app_name / dependency / "manifest.json",
               envelope_for(load_private(key_path).get(), manifest.dump()).dump());
    std::cout << manifest.dump() << "\n";
  }
  return 0;
}
