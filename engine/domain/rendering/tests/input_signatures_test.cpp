/*
 * Checks the signatures that tell whether an input of a render has changed: files, installed
 * fonts, the Remotion project and lower thirds. Small files are hashed on each call, while larger
 * ones are remembered by size and times, which a counter of bytes read makes visible. The font and
 * project signatures are remembered until reset_render_env_sig_cache() is called, so tests reset
 * before they expect a change to be seen. The environment is steered by scoped overlays and a fake
 * fc-list. Expected digests are rebuilt here from their parts, so a change of format fails a test.
 */
#include "domain/rendering/input_signatures.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/hashing.h"
#include "domain/rendering/tests/media_fixtures.h"
#include "server/models/scenes.h"

namespace domain::rendering {
namespace {

using nlohmann::json;
using testing::TempDir;

using testing::read_file;
using testing::write_file;

// A failed call is reported but does not stop the test; the caller then gets a struct of zeros.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st;
}

// Writes `bytes` over the file and gives it back its access and
// modification times, as a careless tool copying in place would.
void overwrite_keeping_times(const fs::path& path, const std::string& bytes) {
  // Read before the write, which moves the modification time. utimensat expects access time first
  // and modification time second; it cannot set the status-change time.
  const struct stat before = stat_of(path);
  write_file(path, bytes);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileSignature, FormsFollowPresenceAndSize) {
  TempDir dir;
  write_file(dir / "shot.png", "abc");
  // The SHA-1 of the three bytes "abc".
  const std::string abc_sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
  EXPECT_EQ(_file_sig(""), json(nullptr));
  EXPECT_EQ(_content_sig(""), json(nullptr));
  // A missing file still signs its path here, while the content signature leaves the path out, so
  // content alone decides whether two of those are equal.
  EXPECT_EQ(_file_sig(dir / "absent.png"), json::array({(dir / "absent.png").string(), "missing"}));
  EXPECT_EQ(_content_sig(dir / "absent.png"), json::array({"missing"}));
  EXPECT_EQ(_file_sig(dir.path()), json::array({dir.path().string(), "missing"}));  // a folder is no file
  EXPECT_EQ(_file_sig(dir / "shot.png"), json::array({(dir / "shot.png").string(), 3, "sha1", abc_sha1}));
  EXPECT_EQ(_content_sig(dir / "shot.png"), json::array({3, "sha1", abc_sha1}));

  // The caller's path in normal form, links not resolved.
  fs::create_directories(dir / "sub");
  fs::create_symlink(dir / "shot.png", dir / "link.png");
  // The path is tidied as text: "sub/.." falls away and the result equals the plain path.
  EXPECT_EQ(_file_sig(dir.path().string() + "/sub/..//./shot.png")[0], (dir / "shot.png").string());
  EXPECT_EQ(_file_sig(dir / "link.png")[0], (dir / "link.png").string());
  // Reading follows the link, so both names give the same content signature.
  EXPECT_EQ(_content_sig(dir / "link.png"), _content_sig(dir / "shot.png"));
}

TEST(FileSignature, ASameLengthOverwriteWithTimesRestoredChangesIt) {
  TempDir dir;
  const fs::path path = dir / "logo.png";
  write_file(path, "first bytes");
  const json before = _file_sig(path);
  const json content_before = _content_sig(path);
  // Both texts are 11 bytes long and the times are put back, so nothing but reading the bytes can
  // tell the two states apart.
  overwrite_keeping_times(path, "other bytes");
  EXPECT_NE(_file_sig(path), before);
  EXPECT_NE(_content_sig(path), content_before);
  EXPECT_EQ(_file_sig(path)[1], before[1]);
}

TEST(FileSignature, LargeFilesAreHashedOncePerIdentity) {
  TempDir dir;
  const fs::path at_limit = dir / "at_limit.bin";
  const fs::path above = dir / "above.bin";
  {
    std::ofstream(at_limit, std::ios::binary);
    std::ofstream(above, std::ios::binary);
  }
  // Growing an empty file fills it with zero bytes, which gives the exact sizes on both sides of
  // the limit without writing the data.
  fs::resize_file(at_limit, FULL_HASH_LIMIT);
  fs::resize_file(above, FULL_HASH_LIMIT + 1);
  reset_digest_bytes_read();

  // Up to the limit: four elements, read in full on every call.
  const json small = _file_sig(at_limit);
  ASSERT_EQ(small.size(), 4u);
  EXPECT_EQ(small[1], FULL_HASH_LIMIT);
  EXPECT_EQ(small[2], "sha1");
  _file_sig(at_limit);
  // Two calls, two full reads: a file at the limit is not remembered.
  EXPECT_EQ(digest_bytes_read(), 2u * FULL_HASH_LIMIT);

  // One byte more: six elements with both times, read once while they hold.
  reset_digest_bytes_read();
  const struct stat st = stat_of(above);
  const json large = _file_sig(above);
  ASSERT_EQ(large.size(), 6u);
  EXPECT_EQ(large[1], FULL_HASH_LIMIT + 1);
  // Times are whole nanoseconds: 5 s and 7 ns would give 5000000007. The 64-bit cast comes before
  // the multiplication so that it cannot overflow a narrower type.
  EXPECT_EQ(large[2], int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
  EXPECT_EQ(large[3], int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec);
  EXPECT_EQ(large[4], "sha1");
  EXPECT_EQ(large[5], _content_sig(above)[2]);
  EXPECT_EQ(_file_sig(above), large);
  // Three calls were made on this file, one of them through _content_sig, yet it was read once.
  // Both functions therefore share the remembered digest.
  EXPECT_EQ(digest_bytes_read(), uint64_t(FULL_HASH_LIMIT) + 1);

  // A same-length rewrite with restored modification time still moves the
  // status-change time: hashed again, new digest.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  {
    // Opening for both reading and writing does not truncate, so the size stays the same while the
    // byte at offset 100 changes from zero to x.
    std::fstream f(above, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('x');
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, above.c_str(), times, 0), 0);
  const json rewritten = _file_sig(above);
  EXPECT_EQ(rewritten[2], large[2]);
  EXPECT_NE(rewritten[5], large[5]);
  // The counter was not reset since the first read, so it now stands at two full reads.
  EXPECT_EQ(digest_bytes_read(), 2 * (uint64_t(FULL_HASH_LIMIT) + 1));

  // The counter belongs to the thread that read.
  uint64_t other = 1;
  std::thread([&] { other = digest_bytes_read(); }).join();
  EXPECT_EQ(other, 0u);
}

// A fake fc-list that records its arguments and prints `list`.
struct FakeFontconfig {
  // Puts the fake folder first on PATH for as long as this object lives. The script writes each
  // argument followed by a bar, which keeps the argument borders visible, and then prints the list
  // file, so a test can change the fonts by rewriting that file.
  explicit FakeFontconfig(const fs::path& root)
      : bin(root / "bin"), list(root / "fonts.txt"), args(root / "args"), path("PATH", bin.string() + ":/usr/bin:/bin") {
    write_file(bin / "fc-list", "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > '" + args.string() +
                                    "'\ncat '" + list.string() + "'\n");
    fs::permissions(bin / "fc-list", fs::perms::owner_all);
    write_file(list, "");
  }
  // Members are initialised in this order, and `path` is built from `bin`, so `bin` has to stay
  // ahead of it.
  fs::path bin, list, args;
  testing::ScopedOverlay path;
};

std::string font_entry(const std::string& family, const fs::path& file) {
  const struct stat st = stat_of(file);
  return family + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
}

TEST(FontSignature, SignsSortedFamiliesWithFileSizesAndTimes) {
  TempDir dir;
  FakeFontconfig fc(dir.path());
  write_file(dir / "b.ttf", "bbbb");
  write_file(dir / "a.otf", "aa");
  // The lines are out of order, one family has spaces around it, and one names a file that does
  // not exist. That last font is signed as missing and not skipped.
  write_file(fc.list, "Zeta\t" + (dir / "b.ttf").string() + "\n" + " Alpha \t" + (dir / "a.otf").string() +
                          "\nGone\t" + (dir / "gone.ttf").string() + "\n");
  // An earlier test in the same process may have left a remembered signature.
  reset_render_env_sig_cache();
  const std::string sig = _font_env_sig();
  // Sorted lines: " Alpha ...", "Gone ...", "Zeta ..."; families trimmed.
  EXPECT_EQ(sig, base::sha1_hex(font_entry("Alpha", dir / "a.otf") + "Gone:missing" +
                                font_entry("Zeta", dir / "b.ttf")));
  // The backslashes reach fc-list as written: it is the program, not the shell or C++, that turns
  // \t and \n into a tab and a line end.
  EXPECT_EQ(read_file(fc.args), "--format|%{family[0]}\\t%{file}\\n|");

  // Within one render the memo holds even when a font arrives; a reset sees it.
  write_file(dir / "c.ttf", "c");
  write_file(fc.list, read_file(fc.list) + "Beta\t" + (dir / "c.ttf").string() + "\n");
  EXPECT_EQ(_font_env_sig(), sig);
  reset_render_env_sig_cache();
  EXPECT_NE(_font_env_sig(), sig);
}

TEST(FontSignature, WithoutFontconfigSignsTheFallbackText) {
  TempDir dir;
  const std::string fallback = base::sha1_hex("no-fontconfig");
  struct Case {
    const char* name;
    const char* script;  // empty: no fc-list on PATH
  };
  // The failing script prints a font before it exits with 2, so its output must be dropped because
  // of the exit code. The silent one succeeds but lists nothing, which counts the same as having
  // no fontconfig.
  const Case cases[] = {{"absent", ""}, {"failing", "echo 'Sans\t/x.ttf'; exit 2"}, {"silent", "exit 0"}};
  int n = 0;
  for (const auto& c : cases) {
    const fs::path bin = dir / ("bin" + std::to_string(n++));
    fs::create_directories(bin);
    if (*c.script) {
      write_file(bin / "fc-list", std::string("#!/bin/sh\n") + c.script + "\n");
      fs::permissions(bin / "fc-list", fs::perms::owner_all);
    }
    // PATH holds this one folder, so an fc-list of the machine cannot be found. The scripts still
    // run, as they name /bin/sh in full and use shell built-ins.
    testing::ScopedOverlay path("PATH", bin.string());
    reset_render_env_sig_cache();
    EXPECT_EQ(_font_env_sig(), fallback) << c.name;
  }
  // The Remotion signature still folds it in (a project without sources here).
  testing::ScopedOverlay mode("TESSARINE_MODE", "installed");
  testing::ScopedOverlay remotion_dir("QUORVANE_REMOTION_DIR", (dir / "no-sources").string());
  // The empty string stands for a source tree without files. The PATH overlay ended with the loop,
  // so the fallback rests on the font signature remembered from the last case; a reset just before
  // this line would let the machine's own fc-list answer.
  EXPECT_EQ(_remotion_bundle_sig(), base::sha1_hex(base::sha1_hex("") + ":" + fallback));
}

TEST(RemotionSignature, SignsTheInstalledProjectsSources) {
  TempDir dir;
  const fs::path project = dir / "remotion";
  write_file(project / "src" / "Root.tsx", "root");
  write_file(project / "src" / "a-b" / "x.ts", "x");
  write_file(project / "src" / "a" / "y.ts", "y");
  // Lies outside src, so it must not enter the digest.
  write_file(project / "node_modules" / "dep.js", "not signed");
  fs::create_directories(dir / "bin");
  testing::ScopedOverlay path("PATH", (dir / "bin").string());  // no fontconfig
  testing::ScopedOverlay mode("TESSARINE_MODE", "installed");
  // Held by pointer so that it can be ended and replaced before the test is over.
  auto remotion_dir = std::make_unique<testing::ScopedOverlay>("QUORVANE_REMOTION_DIR", project.string());
  ASSERT_EQ(remotion_project_dir(), project);
  reset_render_env_sig_cache();

  // The loop feeds Root.tsx first, as capital R sorts before small a. Folder a comes before a-b
  // because paths are compared element by element; as plain text a-b/x.ts would come first, since
  // a hyphen sorts before a slash.
  base::Sha1 tree;  // element-wise path order: a/y.ts, a-b/x.ts, Root.tsx
  for (const auto& [rel, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"Root.tsx", "root"}, {"a/y.ts", "y"}, {"a-b/x.ts", "x"}}) {
    tree.update(rel);
    // The length is given because a bare "\0" would be read as an empty string. The zero byte
    // marks where path and contents end: without it, path "ab" with contents "c" would hash the
    // same as "a" with "bc".
    tree.update(std::string_view("\0", 1));
    tree.update(bytes);
    tree.update(std::string_view("\0", 1));
  }
  const std::string sig = _remotion_bundle_sig();
  EXPECT_EQ(sig, base::sha1_hex(tree.hex_digest() + ":" + base::sha1_hex("no-fontconfig")));

  // An edit of a component is seen after a reset, not within one render.
  write_file(project / "src" / "Root.tsx", "root v2");
  EXPECT_EQ(_remotion_bundle_sig(), sig);
  reset_render_env_sig_cache();
  EXPECT_NE(_remotion_bundle_sig(), sig);

  // Installed, with no folder named and nothing installed: no project.
  remotion_dir.reset();
  // A blank value counts as no folder named, and the data folder set below was never created, so
  // no project can be found there either.
  remotion_dir = std::make_unique<testing::ScopedOverlay>("QUORVANE_REMOTION_DIR", " ");
  testing::ScopedOverlay data_dir("QUORVANE_DATA_DIR", (dir / "data").string());
  EXPECT_EQ(remotion_project_dir(), std::nullopt);
}

TEST(LowerThirdSignature, ListsTitleSubtitleAndSide) {
  EXPECT_EQ(_lt_sig(json(nullptr)), json(nullptr));
  EXPECT_EQ(_lt_sig(json::parse(R"({"title": "Ada", "subtitle": "CTO", "side": "left"})")),
            json::parse(R"(["Ada", "CTO", "left"])"));
  // Absent keys become null in their place, so the array keeps three entries and a subtitle cannot
  // be taken for a side.
  EXPECT_EQ(_lt_sig(json::parse(R"({"title": "Ada"})")), json::parse(R"(["Ada", null, null])"));
  // The typed model must sign like the JSON form: no lower third gives null, and a side that was
  // not set gives null in third place.
  EXPECT_EQ(_lt_sig(std::optional<server::models::LowerThird>()), json(nullptr));
  EXPECT_EQ(_lt_sig(std::optional<server::models::LowerThird>({"Ada", "CTO"})),
            json::parse(R"(["Ada", "CTO", null])"));
}

}  // namespace
}  // namespace domain::rendering
