/*
 * Checks the steps that turn a published manifest into a release to install: names, platform,
 * download origin, archive address, signature and release metadata. Most tests call one function
 * and compare the whole text of its AppDependencyError, which message_of() returns, or "(no
 * error)" if nothing was thrown. The archive() and entry() helpers build valid metadata that a
 * case then breaks in one place. The Envelope tests sign a manifest with the external signer tool,
 * which writes it to the server folder, and read it back from there, so sign_manifest() has to run
 * before published_envelope().
 */
#include "tessarine_shared/dependency_manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "tessarine_shared/app_dependencies.h"
#include "tessarine_shared/tests/dependency_fixture.h"

namespace tessarine_shared {
namespace {

using nlohmann::json;

using testing::message_of;

TEST(SafeName, AcceptsOnlyPlainAsciiNames) {
  for (std::string ok : {"quorvane-tools", "a.B_9-z", "x"}) EXPECT_NO_THROW(_safe_name(ok, "dependency")) << ok;
  // "." and ".." consist of characters that are allowed inside a name, as "a.B_9-z" shows, so they
  // need a refusal of their own. The last name ends in a two-byte UTF-8 letter, outside ASCII.
  for (std::string bad : {"", ".", "..", "a/b", "a b", "a\\b", "caf\xc3\xa9"}) {
    EXPECT_EQ(message_of([&] { _safe_name(bad, "dependency"); }),
              "dependency has an unsafe name; contact support and retry")
        << bad;
  }
  // The second argument is the label that opens the message, so the same check serves
  // dependencies, apps and releases.
  EXPECT_EQ(message_of([] { _safe_name("..", "app"); }), "app has an unsafe name; contact support and retry");
}

TEST(PlatformName, FollowsTheSystemTable) {
  struct Case {
    const char* system;
    const char* machine;
    const char* expected;
  };
  // The machine name matters for Darwin, where its case is ignored: "AARCH64" gives darwin-arm64.
  // On Linux both machines listed give linux-x64.
  for (const auto& c : std::vector<Case>{{"Windows", "AMD64", "win32-x64"},
                                         {"Darwin", "arm64", "darwin-arm64"},
                                         {"Darwin", "AARCH64", "darwin-arm64"},
                                         {"Linux", "x86_64", "linux-x64"},
                                         {"Linux", "aarch64", "linux-x64"}}) {
    EXPECT_EQ(_platform_name_for(c.system, c.machine), c.expected) << c.system << "/" << c.machine;
  }
  // The message shows the system name in lower case, though it is passed as "Darwin".
  EXPECT_EQ(message_of([] { _platform_name_for("Darwin", "x86_64"); }),
            "unsupported platform darwin/x86_64; install this dependency on a supported machine and retry");
  // A name given by the caller is returned as it is, without a look at the table.
  EXPECT_EQ(_platform_name("custom-os"), "custom-os");
  // Without an argument the name comes from the machine running the test, so this line expects a
  // Linux host.
  EXPECT_EQ(_platform_name(), "linux-x64");
}

TEST(DownloadBase, AcceptsHttpsAndLoopbackHttpOnly) {
  // All trailing slashes go, so that a path starting with a slash can be appended.
  EXPECT_EQ(_download_base("https://dl.example.com//"), "https://dl.example.com");
  for (std::string ok :
       {"http://127.0.0.1:9000", "http://127.0.0.2", "http://localhost/", "http://[::1]:80", "HTTP://LOCALHOST"}) {
    EXPECT_NO_THROW(_download_base(ok)) << ok;
  }
  const std::string refusal =
      "the download server override must use HTTPS (plain HTTP is only allowed on loopback); fix it and retry";
  // The last address begins with "localhost" but is another host, so the host has to match as a
  // whole and not by its prefix.
  for (std::string bad : {"http://example.com", "http://10.0.0.1", "ftp://127.0.0.1", "", "http://localhost.evil.com"}) {
    EXPECT_EQ(message_of([&] { _download_base(bad); }), refusal) << bad;
  }
  // Expects the production origin, which holds only while the override variable is unset.
  EXPECT_EQ(_download_base(), production_download_origin());

  base::env::set_process_env("TESSARINE_DOWNLOAD_SERVER_URL", "http://127.0.0.1:5555/");
  EXPECT_EQ(_download_base(), "http://127.0.0.1:5555");
  base::env::set_process_env("TESSARINE_DOWNLOAD_SERVER_URL", "http://10.0.0.1:5555");
  EXPECT_EQ(message_of([] { _download_base(); }), refusal);
  base::env::set_process_env("TESSARINE_DOWNLOAD_SERVER_URL", "");
  EXPECT_EQ(message_of([] { _download_base(); }), refusal);
  // The variable belongs to the whole process and would outlive this test, changing what later
  // calls without an argument return.
  base::env::unset_process_env("TESSARINE_DOWNLOAD_SERVER_URL");
}

TEST(ArchiveUrl, RewritesOnlyProductionArchivesOnAnOverride) {
  std::string prod = production_download_origin();
  std::string published = prod + "/deps/quorvane/quorvane-tools/r1/tools.tar.gz?sig=1#x";
  // When the base is the production origin itself, the address stays untouched, query and fragment
  // included.
  EXPECT_EQ(_archive_url(published, prod), published);
  // An override replaces the origin and keeps the path, but drops "?sig=1#x".
  EXPECT_EQ(_archive_url(published, "http://127.0.0.1:9"), "http://127.0.0.1:9/deps/quorvane/quorvane-tools/r1/tools.tar.gz");
  // An archive on another host is left alone even under an override.
  EXPECT_EQ(_archive_url("https://cdn.example.net/deps/a.zip", "http://127.0.0.1:9"), "https://cdn.example.net/deps/a.zip");
  EXPECT_EQ(message_of([&] { _archive_url(prod + "/other/a.zip", "http://127.0.0.1:9"); }),
            "dependency archive path is outside /deps; retry the install");
}

TEST(StrictBase64, RefusesAnythingOutsideTheAlphabet) {
  EXPECT_EQ(strict_base64_decode("aGVsbG8="), "hello");
  EXPECT_EQ(strict_base64_decode(""), "");
  // In turn: a space inside, missing padding, a newline inside, a character outside the alphabet,
  // too much padding, and padding at the front. "a===" cannot work because one character carries 6
  // bits, less than a byte.
  for (std::string bad : {"aGVs bG8=", "aGVsbG8", "aGV\nsbG8=", "aGVsbG8!", "a===", "=aGV"}) {
    EXPECT_FALSE(strict_base64_decode(bad)) << bad;
  }
}

// Valid metadata: an HTTPS address, a plain name with a supported ending, 64 lower-case hex digits
// and a positive whole size. A case that changes one field therefore fails for that field.
json archive(const std::string& name = "tools.tar.gz") {
  return {{"kind", "component"},
          {"url", "https://dl.example.com/deps/x/" + name},
          {"name", name},
          {"sha256", std::string(64, 'a')},
          {"sizeBytes", 10}};
}

json entry(const std::string& platform, const std::string& id, json archives = json::array({archive()})) {
  return {{"platform", platform}, {"id", id}, {"version", "1.0"}, {"installedBytes", 5}, {"archives", archives}};
}

TEST(SelectEntry, TakesTheFirstEntryOfThePlatform) {
  // w1 sits at index 1 and w2 at index 2, so emptying index 1 below spoils the first Windows entry
  // and leaves a good one behind it.
  json manifest = {{"entries", {entry("linux-x64", "l1"), entry("win32-x64", "w1"), entry("win32-x64", "w2")}}};
  EXPECT_EQ(_select_entry(manifest, "dep", "win32-x64")["id"], "w1");
  manifest["entries"][1]["archives"] = json::array();  // the later good entry is never considered
  EXPECT_EQ(message_of([&] { _select_entry(manifest, "dep", "win32-x64"); }),
            "dep release has no archive; retry the install");
  EXPECT_EQ(message_of([&] { _select_entry(manifest, "dep", "darwin-arm64"); }),
            "dep has no verified darwin-arm64 bundle; choose a supported machine and retry");
}

TEST(SelectEntry, ChecksReleaseAndArchiveMetadata) {
  struct Case {
    std::function<void(json&)> change;
    std::string message;
  };
  // Neighbouring cases separate rules that share a message. The hash of 64 "A" fails on letter
  // case and the one of 63 "a" on length. A size of 0 fails as not positive and 1.5 as not whole.
  // "dir/tools.zip" has a supported ending but contains a separator.
  std::vector<Case> cases = {
      {[](json& e) { e["version"] = 2; }, "dep release metadata is incomplete; retry the install"},
      {[](json& e) { e.erase("id"); }, "dep release metadata is incomplete; retry the install"},
      {[](json& e) { e["id"] = "../up"; }, "release has an unsafe name; contact support and retry"},
      {[](json& e) { e.erase("archives"); }, "dep release has no archive; retry the install"},
      {[](json& e) { e["archives"][0]["kind"] = "data"; }, "dep release has invalid archive metadata; retry the install"},
      {[](json& e) { e["archives"][0] = "tools.zip"; }, "dep release has invalid archive metadata; retry the install"},
      {[](json& e) { e["archives"][0]["url"] = "http://dl.example.com/a.zip"; }, "dep archive URL is not HTTPS; retry the install"},
      {[](json& e) { e["archives"][0]["name"] = "tools.rar"; }, "dep uses an unsupported archive format; retry the install"},
      {[](json& e) { e["archives"][0]["name"] = "dir/tools.zip"; }, "dep uses an unsupported archive format; retry the install"},
      {[](json& e) { e["archives"][0]["name"] = "dir\\tools.zip"; }, "dep uses an unsupported archive format; retry the install"},
      {[](json& e) { e["archives"][0]["sha256"] = std::string(64, 'A'); }, "dep archive has no valid SHA-256; retry the install"},
      {[](json& e) { e["archives"][0]["sha256"] = std::string(63, 'a'); }, "dep archive has no valid SHA-256; retry the install"},
      {[](json& e) { e["archives"][0]["sizeBytes"] = 0; }, "dep archive has no valid size; retry the install"},
      {[](json& e) { e["archives"][0]["sizeBytes"] = 1.5; }, "dep archive has no valid size; retry the install"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A fresh entry for each case, since change() edits it in place and the edits would otherwise
    // pile up.
    json e = entry("linux-x64", "r1");
    cases[i].change(e);
    // The inner braces make a one-element array, the form in which _select_entry() expects the
    // entries.
    json manifest = {{"entries", {e}}};
    EXPECT_EQ(message_of([&] { _select_entry(manifest, "dep", "linux-x64"); }), cases[i].message) << "case " << i;
  }
  // Endings match in any letter case, and the short form .tgz is accepted too.
  for (std::string name : {"TOOLS.ZIP", "a.tgz", "a.TAR.XZ"}) {
    json manifest = {{"entries", {entry("linux-x64", "r1", json::array({archive(name)}))}}};
    EXPECT_NO_THROW(_select_entry(manifest, "dep", "linux-x64")) << name;
  }
  // The installed size has its own check, apart from _select_entry(), and must be above zero.
  EXPECT_EQ(message_of([] { _installed_bytes(json{{"installedBytes", 0}}, "dep"); }),
            "dep has no valid installed size; retry the install");
  EXPECT_EQ(_installed_bytes(json{{"installedBytes", 7}}, "dep"), 7u);
}

using Envelope = testing::DependencyFixture;

TEST_F(Envelope, VerifiesTheSignatureBeforeReadingThePayload) {
  json manifest = {{"schemaVersion", 1}, {"component", "quorvane-tools"}, {"sequence", 3},
                   {"entries", {entry("linux-x64", "r1")}}};
  sign_manifest(manifest);
  json good = published_envelope();
  EXPECT_EQ(_verify_envelope(good, key_, "quorvane-tools")["sequence"], 3);

  const std::string bad_signature =
      "quorvane-tools published manifest failed signature verification; retry the install";
  json tampered = good;
  // The payload is JSON text inside the envelope. Printing it again with an indent keeps every
  // value but changes the bytes, and the signature covers the bytes, so comparing parsed values
  // would miss the change.
  tampered["payload"] = json::parse(good["payload"].get<std::string>()).dump(2);  // same JSON, other bytes
  EXPECT_EQ(message_of([&] { _verify_envelope(tampered, key_, "quorvane-tools"); }), bad_signature);

  // A second, well-formed key pair in its own file, so key.pem stays as it was. The tool prints
  // the public key, which run_tool() returns.
  std::string other_key = testing::run_tool({testing::bin("dependency-signer"), "keygen", "--private",
                                             (dir_ / "other.pem").string()});
  EXPECT_EQ(message_of([&] { _verify_envelope(good, other_key, "quorvane-tools"); }), bad_signature);
  // A key text that cannot be used as it stands gives the same message as a wrong signature, not
  // an error of its own.
  EXPECT_EQ(message_of([&] { _verify_envelope(good, " " + key_, "quorvane-tools"); }), bad_signature);
  EXPECT_EQ(message_of([&] { _verify_envelope(good, "MCowBQYDK2VwAyEA", "quorvane-tools"); }), bad_signature);
  json spaced = good;
  // A decoder that skips white space would accept this signature, so the trailing newline checks
  // that decoding is strict.
  spaced["signature"] = good["signature"].get<std::string>() + "\n";
  EXPECT_EQ(message_of([&] { _verify_envelope(spaced, key_, "quorvane-tools"); }), bad_signature);

  json malformed = good;
  // Here the payload is a JSON object instead of text, so there are no exact bytes to verify and
  // the envelope is refused as malformed.
  malformed["payload"] = manifest;
  EXPECT_EQ(message_of([&] { _verify_envelope(malformed, key_, "quorvane-tools"); }),
            "quorvane-tools published manifest is malformed; retry the install");
  EXPECT_EQ(message_of([&] { _verify_envelope(json::array(), key_, "quorvane-tools"); }),
            "quorvane-tools published manifest is malformed; retry the install");
}

TEST_F(Envelope, ChecksTheSignedManifestInOrder) {
  json base = {{"schemaVersion", 1}, {"component", "quorvane-tools"}, {"sequence", 0},
               {"entries", {entry("linux-x64", "r1")}}};
  struct Case {
    json payload;
    std::string message;
  };
  // Works on a copy of base, so each case differs from a good manifest in one key.
  auto with = [&](const char* key, json value) {
    json m = base;
    m[key] = value;
    return m;
  };
  // The first two payloads are JSON strings, which sign_manifest() writes out raw. The signed
  // bytes are thus broken JSON in one case and a valid array, not an object, in the other. A wrong
  // schemaVersion shares its message with a wrong component.
  std::vector<Case> cases = {
      {json("{not json"), "quorvane-tools published manifest is not valid JSON; retry the install"},
      {json("[1]"), "published manifest is not for quorvane-tools; retry the install"},
      {with("component", "quorvane-ml"), "published manifest is not for quorvane-tools; retry the install"},
      {with("schemaVersion", 2), "published manifest is not for quorvane-tools; retry the install"},
      {with("sequence", -1), "quorvane-tools published manifest has an invalid sequence; retry the install"},
      {with("sequence", "4"), "quorvane-tools published manifest has an invalid sequence; retry the install"},
      {with("sequence", 1.5), "quorvane-tools published manifest has an invalid sequence; retry the install"},
      {with("entries", json::array()), "quorvane-tools has no installable releases; retry the install"},
      {with("entries", json::object()), "quorvane-tools has no installable releases; retry the install"},
  };
  for (const auto& c : cases) {
    // Each bad payload is signed with the matching key, so it passes the signature check and fails
    // on its content.
    sign_manifest(c.payload);
    EXPECT_EQ(message_of([&] { _verify_envelope(published_envelope(), key_, "quorvane-tools"); }), c.message)
        << c.payload.dump();
  }
}

TEST(ExtendedPath, MakesWindowsPathsExtendedLength) {
  // Text that already has the prefix is returned unchanged, ".." included.
  EXPECT_EQ(extended_path_text("\\\\?\\C:\\x\\..\\y"), "\\\\?\\C:\\x\\..\\y");
  // Windows takes a path with this prefix literally, so "." and ".." must be resolved before it is
  // added: deps\..\deps shrinks to deps. Forward slashes have to become backslashes for the same
  // reason.
  EXPECT_EQ(extended_path_text("C:\\data\\.\\deps\\..\\deps\\tools"), "\\\\?\\C:\\data\\deps\\tools");
  EXPECT_EQ(extended_path_text("C:/data/deps"), "\\\\?\\C:\\data\\deps");
  // A network path swaps its two leading backslashes for the UNC form of the prefix.
  EXPECT_EQ(extended_path_text("\\\\server\\share\\deps"), "\\\\?\\UNC\\server\\share\\deps");
  // Unlike the text function, which gives the Windows form on every system, extended_path() leaves
  // a path alone on the Linux host.
  EXPECT_EQ(extended_path(std::filesystem::path("/tmp/x")), std::filesystem::path("/tmp/x"));
}

}  // namespace
}  // namespace tessarine_shared
