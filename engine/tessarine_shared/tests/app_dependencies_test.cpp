/*
 * Runs dependency installs, plans and status queries against a download server and checks the
 * release folders, receipts, progress, request log and error texts they produce. A test usually
 * publishes a signed manifest with packed archives, tells the server through control how to
 * misbehave, installs, and then inspects the dependency folder. The server's mode and the
 * published manifest carry over between steps of a test, so each must be set before the install it
 * is meant for. Likewise, clear_requests has to run before the install whose traffic is counted.
 */
#include "tessarine_shared/app_dependencies.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tessarine_shared/dependency_extract.h"
#include "tessarine_shared/tests/dependency_fixture.h"

namespace tessarine_shared {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

using testing::message_of;

// Keeps the setuid, setgid and sticky bits as well: with a mask of 0777, a setuid file of mode
// 04755 would wrongly compare equal to 0755. If stat fails, the zeroed struct yields 0, which
// matches none of the expected modes.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Binds the fixture to one app and one dependency, so that tests differ only in what they publish
// and how the server behaves. Tests that need another dependency or altered options call
// ensure_dependency directly or pass their own options to install.
class Installer : public testing::DependencyFixture {
 protected:
  // Plain json keeps its keys sorted, so comparing dump() with a literal does not depend on the
  // order in which ensure_dependency fills in its answer.
  json install(DependencyOptions o) { return json(ensure_dependency("quorvane", "quorvane-tools", data(), o)); }
  json install() { return install(options()); }
  std::string install_error() {
    return message_of([&] { install(); });
  }
  // The text is dereferenced without a check, so call this only for a release whose install.json
  // must be there.
  json receipt(const std::string& id) { return json::parse(*base::read_text(dep_dir() / id / "install.json")); }
  // The first, good release that every refusal must leave in place.
  void install_release_one() {
    publish("r1", "1.0", {pack("tools.tar.gz", testing::tool_members("one"))});
    // A failing ASSERT returns from this helper only; the calling test would go on without its
    // first release.
    ASSERT_EQ(install()["source"], "download");
  }
  // Looks at the receipt and at an unpacked file, because a half-done replacement could change one
  // and leave the other. The leftovers check adds that no working files of the refused install
  // remain.
  void expect_release_one_untouched() {
    EXPECT_EQ(receipt("r1")["version"], "1.0");
    EXPECT_EQ(base::read_text(dep_dir() / "r1" / "share" / "readme.txt"), "release one\n");
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  }
};

TEST_F(Installer, InstallsThenReusesTheRelease) {
  json manifest = publish("r1", "1.0", {pack("tools.tar.gz", testing::tool_members("one"))});
  std::vector<DependencyProgress> seen;
  DependencyOptions o = options();
  // Collects the reports in the order they arrive, so the first and last phases can be checked
  // below.
  o.on_progress = [&](const DependencyProgress& p) { seen.push_back(p); };

  json result = install(o);
  fs::path release = dep_dir() / "r1";
  EXPECT_EQ(result.dump(), json({{"app", "quorvane"}, {"dependency", "quorvane-tools"}, {"version", "1.0"},
                                 {"directory", release.string()}, {"source", "download"}})
                               .dump());
  EXPECT_EQ(base::read_text(release / "share" / "readme.txt"), "release one\n");
  EXPECT_EQ(mode_of(release / "bin" / "ffmpeg"), 0755u);  // runnable, setuid dropped
  EXPECT_EQ(mode_of(release / "share" / "readme.txt"), 0644u);

  // The receipt is compared as raw text because its key order and layout matter here; parsed into
  // json the keys would be sorted and "directory" would come before "id".
  std::string text = *base::read_text(release / "install.json");
  json r = json::parse(text);
  EXPECT_THAT(text, StartsWith("{\n  \"app\": \"quorvane\",\n  \"dependency\": \"quorvane-tools\",\n  \"id\": \"r1\""));
  EXPECT_TRUE(text.ends_with("}\n"));
  // The receipt records the digests of the archives it was made from, here the single one in the
  // manifest.
  EXPECT_EQ(r["archives"], json::array({manifest["entries"][0]["archives"][0]["sha256"]}));
  EXPECT_EQ(r["directory"], release.string());
  EXPECT_TRUE(r["installedAt"].get<std::string>().ends_with("+00:00"));

  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front().phase, "waiting");
  EXPECT_EQ(seen.back().phase, "done");
  // The byte counts must meet at the end, and the next check rules out that they do so merely by
  // both being 0.
  EXPECT_EQ(seen.back().downloaded_bytes, seen.back().total_bytes);
  EXPECT_GT(seen.back().total_bytes, 0u);
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](auto& p) { return p.phase == "unpacking"; }));
  // The last progress stays available after the install has returned, while a dependency that was
  // never installed has none.
  EXPECT_EQ(dependency_progress("quorvane", "quorvane-tools", data())->phase, "done");
  EXPECT_EQ(dependency_progress("quorvane", "quorvane-ml", data()), std::nullopt);

  json status = dependency_install_status(data(), "quorvane-tools");
  // The status reports the resolved path, so the expected one is made canonical too; the two would
  // differ if the temporary folder were reached through a symbolic link.
  EXPECT_EQ(status.dump(), json({{"dependency", "quorvane-tools"}, {"installed", true},
                                 {"directory", fs::canonical(release).string()}, {"version", "1.0"}})
                               .dump());

  // Forgets the first install's traffic, so that the single request counted below belongs to the
  // repeated install.
  clear_requests();
  EXPECT_EQ(install()["source"], "existing");
  json log = requests();
  ASSERT_EQ(log.size(), 1u);  // the manifest only
  EXPECT_EQ(log[0]["path"], "/deps/quorvane/quorvane-tools/manifest.json");
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

// Covers gzip, xz and zip in one release. lib/a.txt is in both the first and the second archive
// with different content, which makes the unpacking order visible in the result.
TEST_F(Installer, UnpacksEveryArchiveFormatInOrder) {
  json first = json::array({{{"name", "node"}, {"type", "file"}, {"content", "node v1"}, {"mode", 0700}},
                            {{"name", "lib/"}, {"type", "dir"}},
                            {{"name", "lib/a.txt"}, {"type", "file"}, {"content", "from tgz"}}});
  json second = json::array({{{"name", "lib/a.txt"}, {"type", "file"}, {"content", "from xz"}},
                             {{"name", "hyperframes/dist/"}, {"type", "dir"}},
                             {{"name", "hyperframes/dist/cli.js"}, {"type", "file"}, {"content", "cli"}}});
  json third = json::array({{{"name", "chrome-headless-shell/"}, {"type", "dir"}},
                            {{"name", "chrome-headless-shell/chrome-headless-shell"}, {"type", "file"},
                             {"content", "chrome"}, {"mode", 0755}},
                            {{"name", "lib/z.txt"}, {"type", "file"}, {"content", "from zip"}}});
  // The upper-case "C.ZIP" checks that the format is recognised whatever the case of the file
  // name.
  publish("r1", "1.0", {pack("a.tgz", first), pack("b.tar.xz", second), pack("C.ZIP", third)});
  fs::path release = fs::path(install()["directory"].get<std::string>());
  EXPECT_EQ(base::read_text(release / "lib" / "a.txt"), "from xz");  // later archives replace earlier files
  EXPECT_EQ(base::read_text(release / "lib" / "z.txt"), "from zip");
  EXPECT_EQ(base::read_text(release / "hyperframes" / "dist" / "cli.js"), "cli");
  // The member was packed with mode 0700, so 0755 here shows that installed modes are normalised
  // rather than copied from the archive.
  EXPECT_EQ(mode_of(release / "node"), 0755u);
  EXPECT_EQ(mode_of(release / "chrome-headless-shell" / "chrome-headless-shell"), 0755u);
}

// The link comes first in the archive, when the file it names does not exist yet, so it cannot be
// made in a single pass over the members in order.
TEST_F(Installer, HardLinkBeforeItsTargetIsMadeAfterwards) {
  json members = json::array({{{"name", "bin/ffprobe"}, {"type", "hardlink"}, {"target", "bin/ffmpeg"}},
                              {{"name", "bin/ffmpeg"}, {"type", "file"}, {"content", "shared"}, {"mode", 0755}}});
  publish("r1", "1.0", {pack("tools.tar.gz", members)}, 1, 100);
  fs::path release = fs::path(install()["directory"].get<std::string>());
  // Compares the identity of the files, not their bytes: a plain copy of bin/ffmpeg would have the
  // right content and still fail here.
  EXPECT_TRUE(fs::equivalent(release / "bin" / "ffprobe", release / "bin" / "ffmpeg"));
  EXPECT_EQ(base::read_text(release / "bin" / "ffprobe"), "shared");
}

TEST_F(Installer, UpgradeReplacesTheReleaseAndDropsAStaleBackup) {
  install_release_one();
  fs::create_directories(detail::_backup_path(dep_dir() / "r1") / "junk");  // left by a process that died mid-swap
  // The id stays "r1" while version and archive change, so the "download" below shows that a
  // folder of that name is not enough to count as installed.
  publish("r1", "2.0", {pack("tools2.tar.gz", testing::tool_members("two"))}, 2);
  EXPECT_EQ(install()["source"], "download");
  EXPECT_EQ(receipt("r1")["version"], "2.0");
  EXPECT_EQ(base::read_text(dep_dir() / "r1" / "share" / "readme.txt"), "release two\n");
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

// The backup of release "k" while it is replaced must not be the folder of
// another release: "k.old" is a valid release id.
TEST_F(Installer, ReplacingAReleaseKeepsTheReleaseNamedLikeItsBackup) {
  // The sequence rises with each publish, since a manifest with a lower one than the stored
  // manifest is ignored. Only the third install replaces an existing "k" and so needs a backup
  // beside the "k.old" release.
  publish("k.old", "1.0", {pack("one.tar.gz", testing::tool_members("one"))}, 1);
  ASSERT_EQ(install()["source"], "download");
  publish("k", "2.0", {pack("two.tar.gz", testing::tool_members("two"))}, 2);
  ASSERT_EQ(install()["source"], "download");
  publish("k", "3.0", {pack("three.tar.gz", testing::tool_members("three"))}, 3);
  ASSERT_EQ(install()["source"], "download");

  EXPECT_EQ(receipt("k")["version"], "3.0");
  EXPECT_EQ(receipt("k.old")["version"], "1.0");
  EXPECT_EQ(base::read_text(dep_dir() / "k.old" / "share" / "readme.txt"), "release one\n");
  // No release can take the backup's name, because adding BACKUP_SUFFIX to an id gives a name that
  // _safe_name refuses.
  EXPECT_EQ(message_of([] { _safe_name(std::string("k") + detail::BACKUP_SUFFIX, "release"); }),
            "release has an unsafe name; contact support and retry");
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

// A staging folder is stale once no process installs the dependency: the
// kernel drops an install's lock on the dependency folder when it dies.
TEST_F(Installer, AStagingFolderLeftByAKilledInstallGoesAtTheNextInstall) {
  // This test starts its own binary again as a second process. The variable is set only for that
  // child, which then takes this branch, installs from the parent's server into the parent's data
  // folder and never reaches the checks below.
  if (const char* origin = std::getenv("Q_INSTALL_CHILD_ORIGIN")) {
    // The install that is killed: it waits on a stalled download for long.
    DependencyOptions o;
    // The child has a fixture of its own, so server, key and data folder must come from the
    // environment; its own options would lead to a different server and folder.
    o.base_url = origin;
    o.trusted_key = std::getenv("Q_INSTALL_CHILD_KEY");
    o.platform = "linux-x64";
    ensure_dependency("quorvane", "quorvane-tools", std::getenv("Q_INSTALL_CHILD_DATA"), o);
    return;
  }
  // A release whose id merely looks like a staging folder is an install.
  publish(".stg-release", "0.9", {pack("zero.tar.gz", testing::tool_members("zero"))}, 1);
  ASSERT_EQ(install()["source"], "download");

  // The first archive unpacks into the staging folder; the second (random,
  // so it stays large when packed) stalls after its first bytes.
  json big = json::array({{{"name", "blob"}, {"type", "file"}, {"content", base::random_hex(200000)}}});
  publish("r1", "1.0", {pack("a.tar.gz", testing::tool_members("one")), pack("b.tar.gz", big)}, 2);
  // The limit must lie above the packed size of a.tar.gz and below that of b.tar.gz. Lower, and
  // nothing would be unpacked before the kill; higher, and the child could finish its install.
  control({{"mode", "stall"}, {"after", 4000}});
  base::ProcessSpec spec;
  // Linux gives the path of the running test binary here. The filter must repeat this test's name
  // exactly: after a rename the child would run no test and the wait below would time out.
  spec.argv = {fs::read_symlink("/proc/self/exe").string(),
               "--gtest_filter=Installer.AStagingFolderLeftByAKilledInstallGoesAtTheNextInstall"};
  fs::create_directories(dir_ / "child-tmp");  // the killed child's own temporary folder lands here
  spec.env = {{"Q_INSTALL_CHILD_ORIGIN", origin_}, {"Q_INSTALL_CHILD_KEY", key_},
              {"Q_INSTALL_CHILD_DATA", data().string()}, {"TMPDIR", (dir_ / "child-tmp").string()}};
  spec.capture = false;
  base::ChildProcess child(spec);
  // Seeing bin/ffmpeg inside a staging folder proves that the first archive has been unpacked. The
  // installed ".stg-release" holds the same file, so it has to be left out by name or the wait
  // would end at once.
  auto unpacked = [&] {
    for (auto& e : fs::directory_iterator(dep_dir())) {
      std::string name = e.path().filename().string();
      if (name.rfind(".stg-", 0) == 0 && name != ".stg-release" && fs::exists(e.path() / "bin" / "ffmpeg")) return true;
    }
    return false;
  };
  // Polls up to 1000 times with 10 ms between tries, about 10 seconds, and the assertion after it
  // separates a timeout from success.
  for (int i = 0; i < 1000 && !unpacked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(unpacked());
  // Signal 9 cannot be caught, so no clean-up code runs in the child. Waiting for it afterwards
  // makes sure it is gone, and its lock with it, before the next install starts.
  child.kill_group(9);
  child.wait();
  // Confirms that the kill really left a staging folder; without this, the empty leftovers at the
  // end would prove nothing.
  ASSERT_THAT(leftovers(), ::testing::Contains(StartsWith(".stg-")));

  control({{"mode", "normal"}});
  EXPECT_EQ(install()["source"], "download");
  EXPECT_EQ(receipt("r1")["version"], "1.0");
  // Clearing stale staging folders must not go by the name prefix alone, or this installed release
  // would have been deleted with them.
  EXPECT_EQ(receipt(".stg-release")["version"], "0.9");
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

// While another process installs, its staging folder is in use, not stale.
TEST_F(Installer, AStagingFolderOfALiveInstallIsKept) {
  fs::path live = dep_dir() / ".stg-00112233aabbccdd";
  fs::create_directories(live / "bin");
  // flock locks belong to the open file description, so the lock taken through this descriptor
  // stands against the installer's own as one of another process would, although both run in this
  // process.
  int fd = ::open(dep_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);  // what that process holds while it installs
  // The install must succeed while the other lock is held: a concurrent holder only puts off the
  // clean-up, it does not block the work.
  install_release_one();
  EXPECT_TRUE(fs::exists(live / "bin"));
  ::close(fd);
  // Closing the descriptor released the lock, so the folder is stale now. Even an install that
  // finds its release in place and downloads nothing clears it.
  EXPECT_EQ(install()["source"], "existing");
  EXPECT_FALSE(fs::exists(live));
}

// Each case offers a bad release over a good one and expects a certain error text, with the old
// release intact. To add a case, give a prepare step that publishes it and the start of the
// message it must cause.
TEST_F(Installer, RefusalsLeaveTheInstalledReleaseAndNoLeftovers) {
  struct Case {
    std::string label;
    std::function<void()> prepare;  // publishes release r1 version 2.0 in some bad way
    std::string message;
  };
  // The returned function runs later, in the loop, so it copies the members and the size;
  // references to these parameters would dangle by then. The declared size of 1000 bytes leaves
  // room for the small members, so only the bad member can cause the refusal.
  auto bad_members = [&](json members, std::optional<uint64_t> installed = 1000) {
    return [this, members, installed] { publish("r1", "2.0", {pack("bad.tar.gz", members)}, 2, installed); };
  };
  auto file = [](const std::string& name, const std::string& content = "x") {
    return json{{"name", name}, {"type", "file"}, {"content", content}};
  };
  // Changes one field of the archive's manifest entry and signs the manifest again. Without the
  // new signature the install would stop at the signature check and never reach the field under
  // test.
  auto with_archive = [&](std::function<void(json&)> change) {
    return [this, change] {
      json m = publish("r1", "2.0", {pack("good2.tar.gz", testing::tool_members("two"))}, 2);
      change(m["entries"][0]["archives"][0]);
      sign_manifest(m);
    };
  };
  const std::string unsafe = "dependency archive contains an unsafe path; retry the install";
  // The expected texts are prefixes. In "over declared size" the members hold 5 and 6 bytes: each
  // fits the declared 10 alone, but their sum of 11 does not, so the limit has to apply to the
  // running total. The two wrong-size cases differ by direction: 7 bytes too many declared is
  // reported as a size mismatch, 7 too few as a digest mismatch.
  std::vector<Case> cases = {
      {"climbs out", bad_members({file("ok.txt"), file("../x")}), unsafe},
      {"climbs out inside", bad_members({file("bin/../../x")}), unsafe},
      {"absolute", bad_members({file("/tmp/evil")}), unsafe},
      {"backslash", bad_members({file("bin\\..\\..\\x")}), unsafe},
      {"drive letter", bad_members({file("C:evil")}), unsafe},
      {"symbolic link", bad_members({{{"name", "bin/ffmpeg"}, {"type", "symlink"}, {"target", "/bin/sh"}}}),
       "dependency archive contains a symbolic link; retry the install"},
      {"hard link out", bad_members({{{"name", "x"}, {"type", "hardlink"}, {"target", "../../etc/passwd"}}}), unsafe},
      {"hard link loop", bad_members({{{"name", "a"}, {"type", "hardlink"}, {"target", "b"}},
                                      {{"name", "b"}, {"type", "hardlink"}, {"target", "a"}}}),
       "dependency archive contains an unsafe hardlink; retry the install"},
      {"device or pipe", bad_members({{{"name", "pipe"}, {"type", "fifo"}}}),
       "dependency archive contains an unsupported entry; retry the install"},
      {"over declared size", bad_members({file("a", "12345"), file("b", "123456")}, 10),
       "dependency archive exceeds its declared install size; retry the install"},
      {"wrong digest", with_archive([](json& a) { a["sha256"] = std::string(64, 'b'); }),
       "dependency archive SHA-256 mismatch; the bad download was discarded, retry"},
      {"wrong size", with_archive([](json& a) { a["sizeBytes"] = a["sizeBytes"].get<uint64_t>() + 7; }),
       "dependency download size mismatch; check your connection and retry"},
      {"larger than declared", with_archive([](json& a) { a["sizeBytes"] = a["sizeBytes"].get<uint64_t>() - 7; }),
       "dependency archive SHA-256 mismatch; the bad download was discarded, retry"},
      {"corrupted in transit",
       [&] {
         publish("r1", "2.0", {pack("good2.tar.gz", testing::tool_members("two"))}, 2);
         // The manifest still describes the undamaged archive, so the corrupted answer has to be
         // caught by its digest.
         control({{"mode", "corrupt"}, {"after", 30}});
       },
       "dependency archive SHA-256 mismatch; the bad download was discarded, retry"},
      {"damaged stream",
       [&] {
         fs::path a = pack("cut.tar.gz", json::array({file("big", std::string(200000, 'q'))}));
         // The archive is cut before it is published, so the manifest describes the cut file and
         // the download passes its checks; the damage shows only when unpacking. The declared
         // 300000 bytes exceed the 200000 of content, which keeps the size limit out of the way.
         fs::resize_file(a, fs::file_size(a) - 40);
         publish("r1", "2.0", {a}, 2, 300000);
       },
       "dependency archive could not be unpacked:"},
      {"full disk",
       [&] { publish("r1", "2.0", {pack("good2.tar.gz", testing::tool_members("two"))}, 2, uint64_t{1} << 62); },
       "not enough free space for quorvane-tools; choose a larger data drive in Settings and retry"},
      {"HTTP error",
       [&] {
         publish("r1", "2.0", {pack("good2.tar.gz", testing::tool_members("two"))}, 2);
         // Without a "target" the 503 answers the archive request and the manifest still arrives,
         // as the expected download message shows.
         control({{"mode", "status"}, {"status", 503}});
       },
       "dependency download returned HTTP 503; check your connection and retry"},
      // Members that cannot all exist: a bad archive, refused without naming the staging folder.
      {"file then folder of its name", bad_members({file("bin/ffmpeg"), file("bin/ffmpeg/x")}),
       "dependency archive could not be unpacked: "},
      {"folder then file of its name", bad_members({{{"name", "lib/"}, {"type", "dir"}}, file("lib")}),
       "dependency archive could not be unpacked: "},
      {"folder named like the receipt", bad_members({{{"name", "install.json/"}, {"type", "dir"}}, file("a")}),
       "dependency archive could not be unpacked: "},
      {"member name of 5000 characters", bad_members({file(std::string(5000, 'm'))}),
       "dependency archive could not be unpacked: File name too long; retry the install"},
      // The preflight takes the long id (it creates nothing); no file system does.
      {"release id of 300 characters",
       [&] {
         json m = publish("r1", "2.0", {pack("good2.tar.gz", testing::tool_members("two"))}, 2);
         m["entries"][0]["id"] = std::string(300, 'r');
         // The id is part of the signed payload, so changing it calls for a new signature.
         sign_manifest(m);
         EXPECT_EQ(plan_dependency("quorvane", "quorvane-tools", data(), options())["id"], std::string(300, 'r'));
       },
       "quorvane-tools could not be put in its release folder: File name too long; retry the install"},
  };
  // The cases publish with sequence 2 again and again. That works because a sequence equal to the
  // stored one is accepted, so every case gets its own manifest read.
  install_release_one();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Undoes the mode of the case before, such as "corrupt" or the 503, which would otherwise
    // spoil this one.
    control({{"mode", "normal"}});
    c.prepare();
    std::string message = install_error();
    EXPECT_THAT(message, StartsWith(c.message));
    // An error text must not reveal where the data lies on this machine; file system errors in
    // particular tend to carry full paths.
    EXPECT_THAT(message, Not(HasSubstr(dir_.string())));
    EXPECT_EQ(dependency_progress("quorvane", "quorvane-tools", data())->phase, "failed");
    expect_release_one_untouched();
    // The failure was in the new release only: its downloads never count as verified.
    for (auto& e : fs::directory_iterator(data() / "dependencies" / ".downloads")) {
      // A refused download must not stay behind as a partial file either, or a later install would
      // try to resume from bad bytes.
      EXPECT_FALSE(e.path().filename().string().ends_with(".partial")) << e.path();
    }
  }
}

TEST_F(Installer, UnsignedOrForeignManifestsAreRefusedWithoutAStoredOne) {
  publish("r1", "1.0", {pack("tools.tar.gz", testing::tool_members("one"))});
  json envelope = published_envelope();
  json tampered = envelope;
  std::string payload = envelope["payload"];
  // Swaps five characters for five inside the payload text and leaves the signature alone. The
  // payload stays well-formed, so only the signature check can refuse it.
  payload.replace(payload.find("\"1.0\""), 5, "\"1.1\"");
  tampered["payload"] = payload;
  write_envelope(tampered);
  EXPECT_EQ(install_error(),
            "could not fetch quorvane-tools from the download server: quorvane-tools published manifest failed "
            "signature verification; retry the install; check your connection and retry");

  // Puts the genuine envelope back, so that the next refusal can come only from the key: its
  // signature is valid, but not under the newly generated one.
  write_envelope(envelope);
  DependencyOptions wrong_key = options();
  wrong_key.trusted_key = testing::run_tool(
      {testing::bin("dependency-signer"), "keygen", "--private", (dir_ / "other.pem").string()});
  EXPECT_THAT(message_of([&] { install(wrong_key); }), HasSubstr("failed signature verification"));
  EXPECT_FALSE(fs::exists(dep_dir() / "r1"));
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(Installer, StoredManifestServesWhenTheServerIsDown) {
  install_release_one();
  fs::path stored = data() / "dependencies" / ".manifests" / "quorvane-tools.json";
  // The stored copy is the whole published envelope, not just the payload taken out of it.
  EXPECT_EQ(json::parse(*base::read_text(stored)), published_envelope());

  control({{"mode", "status"}, {"status", 503}, {"target", "manifest"}});
  EXPECT_EQ(install()["source"], "existing");

  // A tampered manifest on the server does not displace the verified one.
  control({{"mode", "normal"}});
  json tampered = published_envelope();
  // A trailing space leaves the JSON meaning the same, yet the signed text differs, which is
  // enough for the signature to fail.
  tampered["payload"] = tampered["payload"].get<std::string>() + " ";
  write_envelope(tampered);
  EXPECT_EQ(install()["source"], "existing");

  // Now the connection itself fails instead of returning an error status, and the stored manifest
  // has to serve in that case too.
  stop_server();
  EXPECT_EQ(install()["source"], "existing");
  // Nothing was ever stored for quorvane-ml, so there is no manifest to fall back on and the fetch
  // error reaches the caller.
  std::string other = message_of([&] { ensure_dependency("quorvane", "quorvane-ml", data(), options()); });
  EXPECT_THAT(other, StartsWith("could not fetch quorvane-ml from the download server: "));
  EXPECT_THAT(other, HasSubstr("; check your connection and retry"));
}

TEST_F(Installer, AnEndlessManifestIsCutOffAtTheCap) {
  publish("r1", "1.0", {pack("tools.tar.gz", testing::tool_members("one"))});
  control({{"mode", "huge"}, {"target", "manifest"}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(install_error(),
            "could not fetch quorvane-tools from the download server: the published manifest is larger than "
            "1048576 bytes; check your connection and retry");
  // The plan runs into the same cap but says "could not check" where an install says "could not
  // fetch".
  EXPECT_THAT(message_of([&] { plan_dependency("quorvane", "quorvane-tools", data(), options()); }),
              StartsWith("could not check quorvane-tools on the download server: the published manifest is larger"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The server logs each answer once the client has stopped reading it.
  json log;
  // A default json is null with size 0, so the loop starts polling at once; it gives up after 500
  // tries of 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && log.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = requests();
  }
  ASSERT_EQ(log.size(), 2u);
  // The server may have sent more than the client read, since data also sits in socket buffers.
  // The bound is therefore a loose 64 MiB instead of the 1 MiB cap, and still shows that the
  // transfer was cut off.
  for (const auto& line : log) EXPECT_LT(line["sent"].get<uint64_t>(), uint64_t{64} << 20) << line;

  // With a verified manifest stored, the installed release goes on serving.
  control({{"mode", "normal"}});
  ASSERT_EQ(install()["source"], "download");
  // 1048577 bytes, one more than the cap, is the smallest answer that counts as too large.
  control({{"mode", "huge"}, {"target", "manifest"}, {"size", (1 << 20) + 1}});
  EXPECT_EQ(install()["source"], "existing");
}

TEST_F(Installer, LowerSequenceIsIgnoredAndEqualIsAccepted) {
  publish("r2", "2.0", {pack("two.tar.gz", testing::tool_members("two"))}, 5);
  ASSERT_EQ(install()["version"], "2.0");
  fs::path stored = data() / "dependencies" / ".manifests" / "quorvane-tools.json";
  std::string before = *base::read_text(stored);

  // Sequence 4 is below the stored 5, so the server's validly signed but older manifest must
  // neither be installed nor overwrite the stored one.
  publish("r1", "1.0", {pack("one.tar.gz", testing::tool_members("one"))}, 4);
  json result = install();
  EXPECT_EQ(result["version"], "2.0");
  EXPECT_EQ(result["source"], "existing");
  EXPECT_EQ(*base::read_text(stored), before);

  // The sequence is 5 again but the content is new: only a lower number is turned away, so this
  // release gets installed.
  publish("r3", "3.0", {pack("three.tar.gz", testing::tool_members("three"))}, 5);
  result = install();
  EXPECT_EQ(result["version"], "3.0");
  EXPECT_EQ(result["source"], "download");
  EXPECT_TRUE(fs::exists(dep_dir() / "r2" / "install.json"));  // earlier releases stay
}

// The first transfer breaks off partway and the second install must ask only for what is missing.
// The exact length of the partial file is checked because the resumed request starts from it.
TEST_F(Installer, ResumesATruncatedTransferWithRange) {
  json members = json::array({{{"name", "blob"}, {"type", "file"}, {"content", base::random_hex(4096)},
                               {"repeat", 64}}});
  json manifest = publish("r1", "1.0", {pack("tools.tar.gz", members)});
  uint64_t size = manifest["entries"][0]["archives"][0]["sizeBytes"];
  uint64_t cut = size * 2 / 5;
  // With a count of 1 only one answer is cut short, so the second install gets the remaining bytes
  // without a change of mode. The cut lies at two fifths: an archive of 10000 bytes would stop at
  // 4000.
  control({{"mode", "truncate"}, {"after", cut}, {"count", 1}});
  EXPECT_THAT(install_error(), StartsWith("dependency download failed: "));
  std::string sha = manifest["entries"][0]["archives"][0]["sha256"];
  // The digest is part of the partial's name, so a half-finished download is only resumed for an
  // archive with the same digest.
  fs::path partial = data() / "dependencies" / ".downloads" / (sha + "-tools.tar.gz.partial");
  ASSERT_TRUE(fs::exists(partial));
  EXPECT_EQ(fs::file_size(partial), cut);
  EXPECT_FALSE(fs::exists(dep_dir() / "r1"));
  EXPECT_THAT(leftovers(), ::testing::ElementsAre(sha + "-tools.tar.gz.partial"));

  clear_requests();
  EXPECT_EQ(install()["source"], "download");
  json log = requests();
  // The log holds the manifest request first and the archive request second, hence the index 1
  // below.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["range"], "bytes=" + std::to_string(cut) + "-");
  EXPECT_EQ(log[1]["status"], 206);
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(Installer, RestartsWhenRangeIsIgnoredOrUnsatisfiable) {
  json manifest = publish("r1", "1.0", {pack("tools.tar.gz", testing::tool_members("one"))});
  json archive = manifest["entries"][0]["archives"][0];
  uint64_t size = archive["sizeBytes"];
  fs::path downloads = data() / "dependencies" / ".downloads";
  fs::path file = downloads / (archive["sha256"].get<std::string>() + "-tools.tar.gz");
  fs::path partial = file;
  // += appends to the file name itself, where / would have added a new path component.
  partial += ".partial";
  fs::path source = dir_ / "archives" / "tools.tar.gz";

  // A partial of the whole size draws 416, is dropped and fetched whole.
  fs::create_directories(downloads);
  // With the whole file already there, the resume asks for bytes from its end onwards, which no
  // server can satisfy.
  fs::copy_file(source, partial);
  EXPECT_EQ(install()["source"], "download");
  json log = requests();
  // The three are the manifest, the refused range request and the full download that follows it.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1]["status"], 416);
  EXPECT_EQ(log[1]["range"], "bytes=" + std::to_string(size) + "-");
  EXPECT_EQ(log[2]["range"], nullptr);
  EXPECT_EQ(log[2]["status"], 200);

  // A server that ignores Range sends everything again from 0.
  fs::remove_all(dep_dir() / "r1");
  // The finished archive stays in the downloads folder after an install, so it has to go as well;
  // otherwise the next install need not ask the server for it.
  fs::remove(file);
  {
    // Five times "garbage-" makes 40 bytes, which is where the range request below starts.
    std::ofstream(partial, std::ios::binary) << "garbage-garbage-garbage-garbage-garbage-";
  }
  control({{"mode", "ignore-range"}});
  clear_requests();
  EXPECT_EQ(install()["source"], "download");
  log = requests();
  EXPECT_EQ(log[1]["range"], "bytes=40-");
  EXPECT_EQ(log[1]["status"], 200);
  // A 200 answer starts at byte 0. Appending it to the 40 garbage bytes would give a wrong digest,
  // so a match proves that the partial was overwritten.
  EXPECT_EQ(base::sha256_file(file), archive["sha256"]);
}

TEST_F(Installer, AStalledDownloadAbortsAsAFailedDownload) {
  json members = json::array({{{"name", "blob"}, {"type", "file"}, {"content", base::random_hex(4096)},
                               {"repeat", 16}}});
  publish("r1", "1.0", {pack("tools.tar.gz", members)});
  // The stall must come before the archive ends. 4096 random hex digits carry 2048 bytes of
  // information, so gzip cannot shrink the archive to 1000 bytes or less.
  control({{"mode", "stall"}, {"after", 1000}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(install_error(), StartsWith("dependency download failed: "));
  // Without a time limit on a silent connection the install would hang; the bound of 20 seconds
  // leaves slack for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  control({{"mode", "normal"}});
  EXPECT_EQ(install()["source"], "download");  // resumes the stalled part
}

// Both installs start with nothing in place. The one that runs second must find the finished
// release instead of downloading it again.
TEST_F(Installer, ConcurrentInstallsOfOneKeyRunOneAfterTheOther) {
  json members = json::array({{{"name", "blob"}, {"type", "file"}, {"content", base::random_hex(4096)},
                               {"repeat", 64}}});
  publish("r1", "1.0", {pack("tools.tar.gz", members)});
  json a, b;
  std::thread t1([&] { a = install(); });
  std::thread t2([&] { b = install(); });
  t1.join();
  t2.join();
  // Either thread may win, so the two sources are compared without regard to order. Reading a and
  // b needs no lock, because both threads have been joined.
  std::multiset<std::string> sources = {a["source"], b["source"]};
  EXPECT_EQ(sources, (std::multiset<std::string>{"download", "existing"}));
  int archive_requests = 0;
  for (auto& r : requests()) archive_requests += r["path"].get<std::string>().ends_with(".tar.gz");
  // One archive request in total shows that the second install really waited, rather than
  // downloading and then discarding its copy.
  EXPECT_EQ(archive_requests, 1);
}

TEST_F(Installer, PlanAnswersTheVerifiedPreflightAndCreatesNothing) {
  publish("r1", "1.0", {pack("tools.tar.gz", testing::tool_members("one"))}, 1, 1234);
  // ordered_json keeps the order in which the keys were inserted, and the list of keys below
  // depends on it.
  nlohmann::ordered_json plan = plan_dependency("quorvane", "quorvane-tools", data(), options());
  std::vector<std::string> keys;
  for (auto& [k, v] : plan.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "dependency", "platform", "id", "version", "archiveBytes",
                                            "installedBytes", "requiredBytes", "freeBytes", "fits",
                                            "targetDirectory", "license"}));
  uint64_t archive_bytes = fs::file_size(dir_ / "archives" / "tools.tar.gz");
  EXPECT_EQ(plan["archiveBytes"], archive_bytes);
  EXPECT_EQ(plan["installedBytes"], 1234);
  // The archive and its unpacked content are both on disk during an install, so the space needed
  // is the sum of the two.
  EXPECT_EQ(plan["requiredBytes"], archive_bytes + 1234);
  EXPECT_EQ(plan["fits"], true);
  EXPECT_EQ(plan["targetDirectory"], (data() / "dependencies" / "quorvane-tools" / "r1").string());
  EXPECT_EQ(plan["license"], nullptr);
  // Asking for a plan leaves no trace in the data folder: no stored manifest, no downloads folder,
  // no folder for the dependency.
  EXPECT_TRUE(fs::is_empty(data()));

  fs::path missing = dir_ / "nowhere";
  EXPECT_EQ(message_of([&] { plan_dependency("quorvane", "quorvane-tools", missing, options()); }),
            "quorvane data folder " + missing.string() + " is not available; choose it in Settings and retry");
  // A missing data folder is reported and not created, even though the manifest could have been
  // fetched.
  EXPECT_FALSE(fs::exists(missing));
  // The inner lambda is called on the spot to pass a changed copy of the options without naming a
  // variable.
  EXPECT_EQ(message_of([&] { plan_dependency("quorvane", "quorvane-tools", data(), [&] {
              auto o = options();
              o.platform = "win32-x64";
              return o;
            }()); }),
            "quorvane-tools has no verified win32-x64 bundle; choose a supported machine and retry");
  // quorvane-ml has no stored manifest, so with the server gone the plan has nothing to answer
  // from.
  stop_server();
  EXPECT_THAT(message_of([&] { plan_dependency("quorvane", "quorvane-ml", data(), options()); }),
              StartsWith("could not check quorvane-ml on the download server: "));
  EXPECT_TRUE(fs::is_empty(data()));
}

TEST_F(Installer, StatusIgnoresReceiptsThatNameAnotherFolder) {
  EXPECT_EQ(dependency_install_status(data(), "quorvane-tools")["installed"], false);
  install_release_one();
  fs::path release = dep_dir() / "r1";
  fs::path copy = dep_dir() / ".stg-abc";
  // The copied folder has a complete receipt, so a status that trusted any receipt it found would
  // report this copy as installed.
  fs::copy(release, copy, fs::copy_options::recursive);  // a staging folder's receipt names the final folder
  fs::rename(release, dep_dir() / "moved");              // now no receipt names its own folder
  json status = dependency_install_status(data(), "quorvane-tools");
  EXPECT_EQ(status["installed"], false);
  EXPECT_EQ(status["directory"], nullptr);
  EXPECT_EQ(status["version"], nullptr);
  // The dependency name becomes part of a path, so one that climbs upwards is refused even for a
  // mere status query.
  EXPECT_EQ(message_of([&] { dependency_install_status(data(), "../x"); }),
            "dependency has an unsafe name; contact support and retry");
}

TEST_F(Installer, SwapRestoresTheOldReleaseWhenTheNewOneCannotMove) {
  install_release_one();
  fs::path release = dep_dir() / "r1";
  // The staging folder does not exist, so moving it into place fails after the old release has
  // been set aside; the old one must then be moved back and the error passed on.
  EXPECT_THROW(detail::_swap_release(dep_dir() / ".stg-gone", release), fs::filesystem_error);
  expect_release_one_untouched();

  fs::path staging = dep_dir() / ".stg-new";
  fs::create_directories(staging / "bin");
  // The same call with a real staging folder succeeds. It moves the folder as it is, without
  // asking for a receipt.
  detail::_swap_release(staging, release);
  EXPECT_TRUE(fs::exists(release / "bin"));
  // The new folder has no receipt, so finding one would mean that old files were mixed into the
  // new release.
  EXPECT_FALSE(fs::exists(release / "install.json"));
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST(SafeMember, RefusesEveryWayOut) {
  using detail::_safe_member;
  fs::path dest = "/staging";
  EXPECT_EQ(_safe_member("bin/ffmpeg", dest), dest / "bin" / "ffmpeg");
  // A backslash counts as a separator even on Linux, which is why "\\x" and "..\\x" are refused
  // below as an absolute and a climbing path.
  EXPECT_EQ(_safe_member("a\\b", dest), dest / "a" / "b");
  // Besides real escapes this holds merely unusual spellings such as "a//b", "./a" and "a/". They
  // are refused rather than tidied up, so an accepted name has one spelling only up to the kind of
  // slash.
  for (std::string bad : {"", "/etc/passwd", "\\x", "C:\\x", "c:x", "a//b", "./a", "a/./b", "a/..", "..\\x", "a/"}) {
    EXPECT_EQ(message_of([&] { _safe_member(bad, dest); }),
              "dependency archive contains an unsafe path; retry the install")
        << bad;
  }
}

}  // namespace
}  // namespace tessarine_shared
