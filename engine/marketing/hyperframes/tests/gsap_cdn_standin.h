#pragma once
// The animation library's CDN stand-in on a free loopback port, named as the
// loader base for the life of the object.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/env.h"
#include "base/process.h"
#include "browser_tools.h"
#include "support/build_paths.h"

namespace hyperframes_test {

class GsapCdnStandin {
 public:
  GsapCdnStandin() {
    base::ProcessSpec spec;
    spec.argv = {std::string(Q_BIN_DIR) + "/standin-gsap-cdn", "--file",
                 (tools_folder() / "gsap/dist/gsap.min.js").string()};
    child_ = std::make_unique<base::ChildProcess>(spec);
    std::string first;
    child_->pump([&](std::string_view line, bool) { if (first.empty()) first = line; },
                 std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(first.starts_with("listening on 127.0.0.1:")) << first;
    base_ = "http://" + first.substr(13);
    base::env::set_overlay("QUORVANE_GSAP_CDN_BASE", base_);
  }
  ~GsapCdnStandin() {
    child_->kill_group();
    base::env::set_overlay("QUORVANE_GSAP_CDN_BASE", "http://127.0.0.1:9/cdn");
  }
  const std::string& base() const { return base_; }

 private:
  std::unique_ptr<base::ChildProcess> child_;
  std::string base_;
};

}  // namespace hyperframes_test
