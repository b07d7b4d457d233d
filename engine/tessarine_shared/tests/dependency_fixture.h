#pragma once
// Test fixture for the installer: a fresh folder, a key pair made by the
// signer stand-in, and the download-server stand-in on a free loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/hashing.h"
#include "base/http_client.h"
#include "base/process.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "tessarine_shared/app_dependencies.h"

namespace tessarine_shared::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// The message of the AppDependencyError that `f` throws, or "(no error)".
inline std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppDependencyError& e) {
    return e.what();
  }
  return "(no error)";
}

inline std::string bin(const std::string& name) { return std::string(Q_BIN_DIR) + "/" + name; }

// Runs a stand-in tool and returns its standard output; fails the test on a
// non-zero exit.
inline std::string run_tool(std::vector<std::string> argv) {
  base::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.merge_stderr = false;
  auto r = base::run_process(spec, std::chrono::seconds(120));
  EXPECT_EQ(r.exit_code, 0) << spec.argv[0] << " " << spec.argv[1] << ": " << r.error;
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

class DependencyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A test's own child process (it is killed, so it must start nothing of its own).
    if (std::getenv("Q_INSTALL_CHILD_ORIGIN")) return;
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "srv");
    key_ = run_tool({bin("dependency-signer"), "keygen", "--private", (dir_ / "key.pem").string()});
    start_server();
  }
  void TearDown() override { server_.reset(); }

  void start_server() {
    fs::path port_file = dir_ / "port";
    fs::remove(port_file);
    base::ProcessSpec spec;
    spec.argv = {bin("dependency-server"), "--root", (dir_ / "srv").string(), "--port-file", port_file.string(),
                 "--log", (dir_ / "requests.log").string()};
    spec.capture = false;
    server_ = std::make_unique<base::ChildProcess>(spec);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(port_file) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto port = base::read_text(port_file);
    ASSERT_TRUE(port) << "dependency-server did not start";
    origin_ = "http://127.0.0.1:" + *port;
  }
  void stop_server() {
    server_->kill_group(9);
    server_->wait();
  }

  fs::path data() const { return dir_ / "data"; }
  fs::path dep_dir(const std::string& dep = "quorvane-tools") const { return data() / "dependencies" / dep; }

  DependencyOptions options() const {
    DependencyOptions o;
    o.base_url = origin_;
    o.trusted_key = key_;
    o.platform = "linux-x64";
    DependencyClient client;
    client.stall_bytes_per_second = 1000;
    client.stall_seconds = 1;
    o.client = client;
    return o;
  }

  // Packs `members` (the signer's JSON member list) into dir/<name>.
  fs::path pack(const std::string& name, const json& members) {
    fs::path spec = dir_ / (name + ".spec.json");
    std::ofstream(spec) << members.dump();
    fs::path out = dir_ / "archives" / name;
    fs::remove(out);
    run_tool({bin("dependency-signer"), "pack", "--out", out.string(), "--spec", spec.string()});
    return out;
  }

  // Publishes one release of quorvane-tools (or `dep`) and returns the manifest.
  json publish(const std::string& id, const std::string& version, const std::vector<fs::path>& archives,
               uint64_t sequence = 1, std::optional<uint64_t> installed = std::nullopt,
               const std::string& dep = "quorvane-tools") {
    std::vector<std::string> argv = {bin("dependency-signer"), "publish", "--root", (dir_ / "srv").string(),
                                     "--dependency", dep, "--private", (dir_ / "key.pem").string(), "--id", id,
                                     "--version", version, "--sequence", std::to_string(sequence)};
    if (installed) argv.insert(argv.end(), {"--installed-bytes", std::to_string(*installed)});
    for (const auto& a : archives) argv.insert(argv.end(), {"--archive", a.string()});
    return json::parse(run_tool(argv));
  }

  // Signs `manifest` (any JSON, or a text payload) as the published manifest of `dep`.
  void sign_manifest(const json& manifest, const std::string& dep = "quorvane-tools",
                     const std::string& key_file = "key.pem") {
    fs::path payload = dir_ / "payload.json";
    std::ofstream(payload) << (manifest.is_string() ? manifest.get<std::string>() : manifest.dump());
    run_tool({bin("dependency-signer"), "sign", "--private", (dir_ / key_file).string(), "--payload",
              payload.string(), "--out", (dir_ / "srv" / "quorvane" / dep / "manifest.json").string()});
  }

  json published_envelope(const std::string& dep = "quorvane-tools") {
    return json::parse(*base::read_text(dir_ / "srv" / "quorvane" / dep / "manifest.json"));
  }
  void write_envelope(const json& envelope, const std::string& dep = "quorvane-tools") {
    std::ofstream(dir_ / "srv" / "quorvane" / dep / "manifest.json") << envelope.dump();
  }

  void control(const json& body) {
    auto r = base::http_json("POST", origin_ + "/_control", body.dump());
    ASSERT_EQ(r.status, 200);
  }
  json requests() {
    json list = json::array();
    std::ifstream in(dir_ / "requests.log");
    for (std::string line; std::getline(in, line);) list.push_back(json::parse(line));
    return list;
  }
  void clear_requests() { fs::remove(dir_ / "requests.log"); }

  // Leftovers an install must never leave: staging folders, backups, partial
  // downloads. A release folder (its receipt names it) is no leftover, whatever its id.
  std::vector<std::string> leftovers(const std::string& dep = "quorvane-tools") const {
    auto is_release = [](const fs::path& folder) {
      auto text = base::read_text(folder / "install.json");
      json receipt = text ? json::parse(*text, nullptr, false) : json();
      return receipt.is_object() && receipt.value("directory", "") == folder.string();
    };
    std::vector<std::string> found;
    for (const fs::path& d : {dep_dir(dep), data() / "dependencies" / ".downloads"}) {
      if (!fs::exists(d)) continue;
      for (auto& e : fs::directory_iterator(d)) {
        std::string n = e.path().filename().string();
        bool staging = n.rfind(".stg-", 0) == 0 && !is_release(e.path());
        if (staging || n.ends_with(detail::BACKUP_SUFFIX) || n.ends_with(".partial")) found.push_back(n);
      }
    }
    return found;
  }

  qtest::TempDir tmp_;
  fs::path dir_;
  std::string key_;
  std::string origin_;
  std::unique_ptr<base::ChildProcess> server_;
};

// A small bundle: an executable with stray setuid bits, a data file and a folder.
inline json tool_members(const std::string& marker) {
  return json::array({
      {{"name", "bin/"}, {"type", "dir"}},
      {{"name", "bin/ffmpeg"}, {"type", "file"}, {"content", "#!/bin/sh\necho " + marker + "\n"}, {"mode", 04755}},
      {{"name", "share/readme.txt"}, {"type", "file"}, {"content", "release " + marker + "\n"}, {"mode", 0666}},
  });
}

}  // namespace tessarine_shared::testing
