// The generic validator on small records of its own: every member kind, the
// error list it answers with, undeclared and extra keys, sent fields, unions.
#include "base/record.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/record_fields.h"

using nlohmann::json;

namespace {

// Sample nests this record twice, as an optional member and as a list element, so error paths and
// null dropping can be followed one level down. The defaulted equality lets RoundTrip compare
// whole records, nested ones included.
struct Inner {
  std::string title;
  std::optional<std::string> subtitle;
  static const base::record::RecordTable& table();
  bool operator==(const Inner&) const = default;
};

// Several defaults differ from what a zeroed member would hold, so a test can tell a default from
// a value that was cleared. The level default of -18 also stays clear of the record check, which
// rewrites a level of 0.
struct Sample {
  std::string id;
  int level = -18;
  std::optional<int> size;
  double ratio = 0.5;
  bool on = true;
  std::string mode = "a";
  std::optional<std::string> when;
  std::vector<std::string> tags;
  std::optional<std::vector<std::pair<double, double>>> spans;
  std::map<std::string, double> crops;
  std::optional<Inner> inner;
  std::vector<Inner> inners;
  base::JsonValue free;
  base::JsonObject settings;
  int strict_count = 0;
  // Filled through track_sent and not declared as a field. It still takes part in the defaulted
  // equality, so two records with the same values differ if their bodies named different keys.
  base::SentFields sent;
  static const base::record::RecordTable& table();
  bool operator==(const Sample&) const = default;
};

const base::record::RecordTable& Inner::table() {
  // The lambda runs once, on the first call, and the static keeps the built table for the rest of
  // the program, so the returned reference stays valid.
  static const auto t = [] {
    base::record::TableBuilder<Inner> b("Inner");
    b.field<&Inner::title>("title").required();
    b.field<&Inner::subtitle>("subtitle");
    return b.build();
  }();
  return t;
}

const base::record::RecordTable& Sample::table() {
  static const auto t = [] {
    base::record::TableBuilder<Sample> b("Sample");
    b.field<&Sample::id>("id").required();
    // Not strict, so a whole number written as a float passes: 4.0 is read as 4. A fractional
    // part, a string or a boolean is still refused.
    b.field<&Sample::level>("level");
    b.field<&Sample::size>("size").between(6, 400);
    // A body may use either key, but the field is remembered as sent under "ratio" even when
    // "ratio_old" carried the value.
    b.field<&Sample::ratio>("ratio").between(-20.0, 40.0).alias("ratio_old");
    b.field<&Sample::on>("on");
    b.field<&Sample::mode>("mode").one_of({"a", "b", "c"});
    b.field<&Sample::when>("when").datetime();
    // The minimum applies to a list that was sent. A body without the key passes and leaves the
    // vector empty, yet an explicit [] fails with too_short, which is why the RoundTrip body
    // carries a tag.
    b.field<&Sample::tags>("tags").min_items(1);
    b.field<&Sample::spans>("spans");
    b.field<&Sample::crops>("crops");
    b.field<&Sample::inner>("inner");
    b.field<&Sample::inners>("inners");
    b.field<&Sample::free>("free");
    b.field<&Sample::settings>("settings");
    // Strict refuses even 2.0, which the plain int field level would accept.
    b.field<&Sample::strict_count>("strict_count").strict();
    b.track_sent<&Sample::sent>();
    // Runs on the filled record and may change it, so a level of 0 leaves validation as 1. A
    // ValueError thrown here belongs to no single field: it is reported as value_error with only
    // the caller's prefix as its location.
    b.check([](Sample& s) {
      if (s.id == "bad") throw base::ValueError("id cannot be bad");
      if (s.level == 0) s.level = 1;
    });
    return b.build();
  }();
  return t;
}

// The tag has a default and is not required, so only the name must be given when a Cat is
// validated directly. Inside a union the tag must still be in the body, because it selects the
// alternative.
struct Cat {
  static constexpr const char* kType = "cat";
  std::string type = kType;
  std::string name;
  static const base::record::RecordTable& table() {
    static const auto t = [] {
      base::record::TableBuilder<Cat> b("Cat");
      b.field<&Cat::type>("type").one_of({kType});
      b.field<&Cat::name>("name").required();
      return b.build();
    }();
    return t;
  }
  bool operator==(const Cat&) const = default;
};

// Its tag takes any string, so in Pet it receives the bodies whose tag is not "cat".
struct Raw {
  std::string type;
  base::JsonValue extra;
  static const base::record::RecordTable& table() {
    static const auto t = [] {
      base::record::TableBuilder<Raw> b("Raw");
      b.field<&Raw::type>("type").required();
      // Undeclared keys land in this member instead of being dropped, and dumping writes them back
      // beside the declared ones, not under "extra".
      b.keep_extra<&Raw::extra>();
      return b.build();
    }();
    return t;
  }
  bool operator==(const Raw&) const = default;
};

// Gives an empty array when the body validates, so a body accepted by mistake shows up as a wrong
// error count in the caller. The prefix becomes the start of each location.
json errors_of(const json& body, const base::Loc& prefix = {"body"}) {
  try {
    base::validate<Sample>(body, prefix);
  } catch (const base::ValidationError& e) {
    return e.errors();
  }
  return json::array();
}

TEST(Record, DefaultsAndDroppedKeys) {
  Sample s = base::validate<Sample>(json{{"id", "x"}, {"unknown", 1}});
  EXPECT_EQ(s.level, -18);
  EXPECT_FALSE(s.size.has_value());
  EXPECT_EQ(s.settings.get(), json::object());
  EXPECT_TRUE(s.free.is_null());
  json out = base::dump(s);
  EXPECT_FALSE(out.contains("unknown"));
  EXPECT_TRUE(out["size"].is_null());
  // With true as the second argument, members that are null are left out. That covers a free-form
  // member which is itself null, while nulls inside such a value are kept, as RoundTrip shows.
  EXPECT_FALSE(base::dump(s, true).contains("size"));
  EXPECT_FALSE(base::dump(s, true).contains("free"));
  EXPECT_EQ(out["settings"], json::object());
}

TEST(Record, ErrorTable) {
  // Each body must hold exactly one fault, because the loop below asserts a single error and then
  // compares its location, type and message.
  struct Case {
    json body;
    json loc;
    std::string type;
    std::string msg;
  };
  // In these braces a list whose elements are all pairs starting with a string becomes a JSON
  // object, and other lists become arrays. So {{"9:16", "l"}} is an object with one key, while
  // {{1, "b"}} is a list holding one pair. Locations follow the same nesting: the missing title of
  // the second inner record is at body, inners, 1, title, with indices counted from 0.
  const std::vector<Case> cases = {
      {json::object(), {"body", "id"}, "missing", "Field required"},
      {{{"id", 5}}, {"body", "id"}, "string_type", "Input should be a valid string"},
      {{{"id", "x"}, {"level", -18.5}}, {"body", "level"}, "int_from_float",
       "Input should be a valid integer, got a number with a fractional part"},
      {{{"id", "x"}, {"level", "5"}}, {"body", "level"}, "int_type", "Input should be a valid integer"},
      {{{"id", "x"}, {"level", true}}, {"body", "level"}, "int_type", "Input should be a valid integer"},
      {{{"id", "x"}, {"level", 1e30}}, {"body", "level"}, "int_parsing_size",
       "Unable to parse input string as an integer, exceeded maximum size"},
      {{{"id", "x"}, {"strict_count", 2.0}}, {"body", "strict_count"}, "int_type", "Input should be a valid integer"},
      {{{"id", "x"}, {"size", 5}}, {"body", "size"}, "greater_than_equal", "Input should be greater than or equal to 6"},
      {{{"id", "x"}, {"size", 401}}, {"body", "size"}, "less_than_equal", "Input should be less than or equal to 400"},
      {{{"id", "x"}, {"ratio", -20.5}}, {"body", "ratio"}, "greater_than_equal",
       "Input should be greater than or equal to -20.0"},
      {{{"id", "x"}, {"ratio", "0.25"}}, {"body", "ratio"}, "float_type", "Input should be a valid number"},
      {{{"id", "x"}, {"on", "yes"}}, {"body", "on"}, "bool_type", "Input should be a valid boolean"},
      {{{"id", "x"}, {"mode", "d"}}, {"body", "mode"}, "literal_error", "Input should be 'a', 'b' or 'c'"},
      {{{"id", "x"}, {"when", "yesterday"}}, {"body", "when"}, "datetime_parsing", "Input should be a valid datetime"},
      {{{"id", "x"}, {"when", "2024-02-30T10:00:00"}}, {"body", "when"}, "datetime_parsing",
       "Input should be a valid datetime"},
      {{{"id", "x"}, {"tags", json::array()}}, {"body", "tags"}, "too_short",
       "List should have at least 1 item after validation, not 0"},
      {{{"id", "x"}, {"tags", "a"}}, {"body", "tags"}, "list_type", "Input should be a valid list"},
      {{{"id", "x"}, {"tags", {"a", 2}}}, {"body", "tags", 1}, "string_type", "Input should be a valid string"},
      {{{"id", "x"}, {"spans", {{1, 2, 3}}}}, {"body", "spans", 0}, "too_long",
       "Tuple should have at most 2 items after validation, not 3"},
      {{{"id", "x"}, {"spans", {{1, "b"}}}}, {"body", "spans", 0, 1}, "float_type", "Input should be a valid number"},
      {{{"id", "x"}, {"crops", {{"9:16", "l"}}}}, {"body", "crops", "9:16"}, "float_type",
       "Input should be a valid number"},
      {{{"id", "x"}, {"inner", 3}}, {"body", "inner"}, "model_type", "Input should be a valid dictionary or instance of Inner"},
      {{{"id", "x"}, {"inners", {{{"title", "t"}}, json::object()}}}, {"body", "inners", 1, "title"}, "missing",
       "Field required"},
      {{{"id", "x"}, {"settings", json::array()}}, {"body", "settings"}, "dict_type", "Input should be a valid dictionary"},
      {{{"id", "bad"}}, {"body"}, "value_error", "Value error, id cannot be bad"},
  };
  for (const auto& c : cases) {
    json errors = errors_of(c.body);
    // ASSERT leaves the test on a mismatch, so errors[0] below is not read from an empty list.
    ASSERT_EQ(errors.size(), 1u) << c.body.dump() << " -> " << errors.dump();
    EXPECT_EQ(errors[0]["loc"], c.loc) << c.body.dump();
    EXPECT_EQ(errors[0]["type"], c.type) << c.body.dump();
    EXPECT_EQ(errors[0]["msg"], c.msg) << c.body.dump();
    EXPECT_TRUE(errors[0].contains("input"));
  }
}

TEST(Record, AcceptedValues) {
  // Values at the edge of what is accepted: 4.0 for an int, 400 at the inclusive upper bound, an
  // integer for a double, 0 for false, and an unknown key inside the nested record, which is
  // dropped there just as at the top level.
  Sample s = base::validate<Sample>(json{{"id", "x"},
                                         {"level", 4.0},
                                         {"size", 400},
                                         {"ratio_old", 3},
                                         {"on", 0},
                                         {"when", "2026-01-02T03:04:05.5+00:00"},
                                         {"tags", {"t"}},
                                         {"spans", {{1, 2.5}}},
                                         {"inner", {{"title", "T"}, {"junk", 1}}},
                                         {"free", {1, "two"}}});
  EXPECT_EQ(s.level, 4);
  EXPECT_EQ(s.ratio, 3.0);
  EXPECT_FALSE(s.on);
  EXPECT_EQ((*s.spans)[0], std::make_pair(1.0, 2.5));
  EXPECT_EQ(s.inner->title, "T");
  EXPECT_EQ(s.free.get(), json({1, "two"}));
}

TEST(Record, AllErrorsReportedAndMissingCarriesTheMapping) {
  // Three faults at once: no id, a level of the wrong type and a mode outside its choices. The id
  // error comes first, and since there is no value to show, its input is the whole body.
  json body = {{"level", "x"}, {"mode", "z"}};
  json errors = errors_of(body);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0]["input"], body);
  // A record-level check does not run over fields that failed.
  EXPECT_EQ(errors_of({{"id", "bad"}, {"level", "x"}}).size(), 1u);
}

TEST(Record, ChecksCompleteAndSentFieldsAreRemembered) {
  // An explicit null counts as sent although size stays empty, and the check's change of level
  // from 0 to 1 goes through on the same record.
  Sample s = base::validate<Sample>(json{{"id", "x"}, {"level", 0}, {"size", nullptr}, {"ratio_old", 1}});
  EXPECT_EQ(s.level, 1);
  EXPECT_TRUE(s.sent.has("size"));
  EXPECT_TRUE(s.sent.has("ratio"));
  EXPECT_FALSE(s.sent.has("mode"));
}

TEST(Record, RoundTrip) {
  json body = {{"id", "x"}, {"tags", {"t"}}, {"size", 9},           {"spans", {{0, 1}}}, {"crops", {{"1:1", 0.3}}},
               {"inner", {{"title", "a"}}}, {"inners", {{{"title", "b"}, {"subtitle", "c"}}}},
               {"free", {{"k", nullptr}}}, {"settings", {{"s", 1}}}};
  Sample a = base::validate<Sample>(body);
  // The full dump writes empty optionals as null and the short one leaves them out. Both forms
  // must read back to the same record.
  Sample b = base::validate<Sample>(base::dump(a));
  Sample c = base::validate<Sample>(base::dump(a, true));
  // The full dump names keys the first body did not, so the sent sets can differ while the values
  // agree. They are cleared before the comparison because equality includes them.
  b.sent = a.sent = c.sent = {};
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  // exclude_none reaches nested records but not free-form values.
  json out = base::dump(a, true);
  EXPECT_FALSE(out["inner"].contains("subtitle"));
  EXPECT_TRUE(out["free"].contains("k"));
}

using Pet = std::variant<Cat, Raw>;
using StrictPet = std::variant<Cat>;

TEST(Record, DiscriminatedUnions) {
  namespace r = base::record;
  Pet p = r::validate_value<Pet>(json{{"type", "cat"}, {"name", "Tom"}, {"x", 1}}, {}, "Pet");
  ASSERT_TRUE(std::holds_alternative<Cat>(p));
  EXPECT_FALSE(r::dump_value(p, false).contains("x"));

  // The null under "n" survives a dump that drops nulls, because it came in as an undeclared key
  // and is kept as free-form data.
  json raw_body = {{"type", "dog"}, {"bark", {1, 2}}, {"n", nullptr}};
  Pet q = r::validate_value<Pet>(raw_body, {}, "Pet");
  ASSERT_TRUE(std::holds_alternative<Raw>(q));
  EXPECT_EQ(r::dump_value(q, true), raw_body);

  try {
    // Without Raw in the variant there is no alternative for an unknown tag. The error points at
    // the union value itself, here body, pets, 3, and does not add "type" to the path.
    r::validate_value<StrictPet>(json{{"type", "dog"}}, {"body", "pets", 3}, "Pet");
    FAIL();
  } catch (const base::ValidationError& e) {
    EXPECT_EQ(e.errors()[0]["type"], "union_tag_invalid");
    EXPECT_EQ(e.errors()[0]["loc"], json({"body", "pets", 3}));
    EXPECT_EQ(e.errors()[0]["msg"],
              "Input tag 'dog' found using 'type' does not match any of the expected tags: 'cat'");
  }
  try {
    // Cat's default tag does not help here: the alternative is chosen before any Cat exists, so a
    // body without the key is an error of its own kind.
    r::validate_value<StrictPet>(json{{"name", "x"}}, {}, "Pet");
    FAIL();
  } catch (const base::ValidationError& e) {
    EXPECT_EQ(e.errors()[0]["type"], "union_tag_not_found");
  }
  try {
    // Once the tag has matched, the errors are those of the chosen record. The path goes straight
    // from the prefix to the field, with no step for the alternative.
    r::validate_value<StrictPet>(json{{"type", "cat"}, {"name", 1}}, {"body", 0}, "Pet");
    FAIL();
  } catch (const base::ValidationError& e) {
    EXPECT_EQ(e.errors()[0]["loc"], json({"body", 0, "name"}));
  }
}

TEST(Record, ErrorTextAndDetail) {
  try {
    base::validate<Sample>(json{{"id", "bad"}});
    FAIL();
  } catch (const base::ValidationError& e) {
    EXPECT_NE(std::string(e.what()).find("id cannot be bad"), std::string::npos);
    EXPECT_EQ(e.detail()["detail"], e.errors());
    EXPECT_STREQ(e.type_name(), "ValidationError");
  }
  // Builds an error without running a validator. The location may mix keys and list indices, and
  // both keep their JSON type.
  auto single = base::ValidationError::single("value_error", {"body", "x", 2}, "bad", 3);
  EXPECT_EQ(single.errors()[0]["loc"], json({"body", "x", 2}));
}

}  // namespace
