// Typed query parameters: what each reader accepts, and the 422 entry of
// what it refuses.
#include "api/route_params.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/record.h"

namespace {

using api::query_bool;
using api::query_choice;
using api::query_int;
using nlohmann::json;
using tessarine_shared::Request;

// Takes the part after the '?' exactly as a URL would carry it: nothing is escaped here, so '&'
// and '%' keep their URL meaning.
Request with_query(const std::string& query) {
  Request request;
  tessarine_shared::set_target(request, "/x?" + query);
  return request;
}

// The one validation entry a read throws, or null when it read fine.
template <class Read>
json refusal(Read&& read) {
  // Only a ValidationError is turned into a value. Any other exception leaves the helper and fails
  // the test through gtest.
  try {
    read();
  } catch (const base::ValidationError& e) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and this function
    // returns json.
    EXPECT_EQ(e.errors().size(), 1u);
    return e.errors()[0];
  }
  return nullptr;
}

TEST(QueryParams, BooleansReadTheUsualWordsInAnyCase) {
  // The fallback is false, the opposite of what is expected, so a word that was ignored instead of
  // read would fail here.
  for (const char* yes : {"true", "TRUE", "1", "yes", "On", "t", "y"})
    EXPECT_TRUE(query_bool(with_query(std::string("f=") + yes), "f", false)) << yes;
  // Same idea turned round: the fallback is true, so only a word really read as false passes.
  for (const char* no : {"false", "0", "NO", "off", "f", "n"})
    EXPECT_FALSE(query_bool(with_query(std::string("f=") + no), "f", true)) << no;
  EXPECT_TRUE(query_bool(with_query("other=0"), "f", true)) << "absent: the fallback";
  json e = refusal([] { query_bool(with_query("f=maybe"), "f", false); });
  EXPECT_EQ(e["type"], "bool_parsing");
  EXPECT_EQ(e["loc"], json({"query", "f"}));
  EXPECT_EQ(e["input"], "maybe");
}

TEST(QueryParams, NumbersAndChoicesRefuseWhatTheyCannotRead) {
  struct Case {
    std::string query;
    // Calls the reader; the cases that read also check the value they got in here.
    std::function<void(const Request&)> read;
    std::string type;  // "" when it reads
  };
  // Bounds come as minimum, then maximum, and either may be left out: -3 breaks a minimum of 0,
  // and 30 breaks a maximum of 20 with no minimum given. The twenty nines exceed any 64-bit
  // integer, so they are refused as unparsable, not as out of range.
  const std::vector<Case> cases = {
      {"n=12", [](const Request& r) { EXPECT_EQ(query_int(r, "n", 0, 20), 12); }, ""},
      {"n=-3", [](const Request& r) { query_int(r, "n", 0); }, "greater_than_equal"},
      {"n=30", [](const Request& r) { query_int(r, "n", std::nullopt, 20); }, "less_than_equal"},
      {"n=1.5", [](const Request& r) { query_int(r, "n"); }, "int_parsing"},
      {"n=", [](const Request& r) { query_int(r, "n"); }, "int_parsing"},
      {"n=99999999999999999999", [](const Request& r) { query_int(r, "n"); }, "int_parsing"},
      {"x=1", [](const Request& r) { EXPECT_EQ(query_int(r, "n"), std::nullopt); }, ""},
      {"n=2.5", [](const Request& r) { EXPECT_EQ(api::query_number(r, "n"), 2.5); }, ""},
      {"n=nan", [](const Request& r) { api::query_number(r, "n"); }, "float_parsing"},
      {"v=master",
       [](const Request& r) {
         // The fallback is "preview", so "master" can only have come from the query.
         EXPECT_EQ(query_choice(r, "v", {"preview", "master"}, "preview"), "master");
       },
       ""},
      {"x=1",
       [](const Request& r) {
         EXPECT_EQ(query_choice(r, "v", {"preview", "master"}, "preview"), "preview");
       },
       ""},
      {"v=final",
       [](const Request& r) {
         query_choice(r, "v", {"preview", "master"}, "preview");
       },
       "literal_error"},
  };
  for (const auto& c : cases) {
    const Request request = with_query(c.query);
    json e = refusal([&] { c.read(request); });
    // refusal() gives null for a read that went through, so there is no type or location left to
    // compare.
    if (c.type.empty()) {
      EXPECT_TRUE(e.is_null()) << c.query << " " << e;
      continue;
    }
    EXPECT_EQ(e["type"], c.type) << c.query;
    EXPECT_EQ(e["loc"][0], "query") << c.query;
  }
  // The message quotes the choices in the order the caller passed them, not sorted.
  EXPECT_EQ(refusal([] { query_choice(with_query("v=final"), "v", {"preview", "master"}, "preview"); })["msg"],
            "Input should be 'preview' or 'master'");
}

}  // namespace
