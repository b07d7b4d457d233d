// The main of every test binary (in place of gtest_main): it turns a skip into
// a failure when QUORVANE_NO_SKIP=1, and runs one shard of the binary when
// QUORVANE_TEST_SHARD is set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

class SkipIsFailure : public testing::EmptyTestEventListener {
  // OnTestEnd runs in reverse order of appending, so this runs before the
  // printer and the printer reports the test as failed.
  void OnTestEnd(const testing::TestInfo& info) override {
    if (info.result()->Skipped())
      ADD_FAILURE() << "skipped with QUORVANE_NO_SKIP=1: scripts/setup installs what this test needs";
  }
};

// GoogleTest's name pattern: '*' any text, '?' one character.
bool glob_matches(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p, ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++, resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1, n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool any_matches(const std::vector<std::string>& patterns, const std::string& name) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return glob_matches(p, name); });
}

std::vector<std::string> split_patterns(std::string_view text) {
  std::vector<std::string> out;
  for (size_t start = 0; start <= text.size();) {
    size_t end = std::min(text.find(':', start), text.size());
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// QUORVANE_TEST_SHARD="<i>/<n>" (CTest's shard entries set it): the cases the
// filter selects, in whole suites, are dealt to n shards, the largest suite
// first to the shard with the fewest cases; this process runs shard i (from
// 1). Whole suites, so that what a suite prepares once (a render, a data
// folder) serves all of its cases. The filter is narrowed to the cases of this
// shard, and the variable is removed, so a test that starts its own binary
// with a filter runs that filter whole. Returns false on a malformed value
// and when the shard has no case.
bool narrow_to_shard(const char* spec) {
  int index = 0, count = 0;
  char end = 0;
  if (std::sscanf(spec, "%d/%d%c", &index, &count, &end) != 2 || count < 1 || index < 1 || index > count) {
    std::cerr << "QUORVANE_TEST_SHARD=" << spec << ": expected <i>/<n> with 1 <= i <= n\n";
    return false;
  }
  ::unsetenv("QUORVANE_TEST_SHARD");

  const std::string filter = GTEST_FLAG_GET(filter);
  const size_t dash = filter.find('-');
  std::vector<std::string> positive = split_patterns(std::string_view(filter).substr(0, dash));
  if (positive.empty()) positive.push_back("*");
  const std::vector<std::string> negative =
      dash == std::string::npos ? std::vector<std::string>{} : split_patterns(std::string_view(filter).substr(dash + 1));

  // The selected cases by suite, suites in the order they were registered.
  std::vector<std::pair<std::string, std::vector<std::string>>> suites;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  const bool disabled_run = GTEST_FLAG_GET(also_run_disabled_tests);
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *unit.GetTestSuite(s);
    std::vector<std::string> cases;
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const std::string_view case_name = suite.GetTestInfo(t)->name();
      const std::string name = std::string(suite.name()) + "." + std::string(case_name);
      const bool disabled = std::string_view(suite.name()).starts_with("DISABLED_") || case_name.starts_with("DISABLED_");
      if ((disabled_run || !disabled) && any_matches(positive, name) && !any_matches(negative, name))
        cases.push_back(name);
    }
    if (!cases.empty()) suites.emplace_back(suite.name(), std::move(cases));
  }

  std::vector<size_t> order(suites.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return suites[a].second.size() > suites[b].second.size(); });
  std::vector<size_t> load(count, 0);
  std::vector<int> shard_of(suites.size());
  for (size_t i : order) {
    const auto lightest = std::min_element(load.begin(), load.end()) - load.begin();
    shard_of[i] = static_cast<int>(lightest);
    load[lightest] += suites[i].second.size();
  }

  std::string narrowed, names;
  for (size_t i = 0; i < suites.size(); ++i) {
    if (shard_of[i] != index - 1) continue;
    for (const auto& name : suites[i].second) narrowed += (narrowed.empty() ? "" : ":") + name;
    names += (names.empty() ? "" : ", ") + suites[i].first;
  }
  if (narrowed.empty()) {
    // A stale entry (its cases renamed or gone) or more shards than suites.
    std::cerr << "shard " << index << " of " << count << " has no case: the filter \"" << filter
              << "\" selects " << suites.size() << " suite(s)\n";
    return false;
  }
  std::cout << "Shard " << index << " of " << count << ": " << names << "\n";
  GTEST_FLAG_SET(filter, narrowed);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (const char* shard = std::getenv("QUORVANE_TEST_SHARD"); shard && !narrow_to_shard(shard)) return 2;
  const char* no_skip = std::getenv("QUORVANE_NO_SKIP");
  if (no_skip && std::strcmp(no_skip, "1") == 0)
    testing::UnitTest::GetInstance()->listeners().Append(new SkipIsFailure);
  return RUN_ALL_TESTS();
}
