/*
 * Turns JSON into plain structs and back by walking a table of fields, and gathers what is wrong
 * with the input on the way. validate_into starts a Ctx, read_record finds each field's value and
 * hands it to the field's codec, and the codec either stores it or reports to the Ctx. A nested
 * record comes back into read_record with the same Ctx, so one pass yields one error list, which
 * raise_if_failed turns into a ValidationError. dump_from goes the other way through write_record.
 * The scalar codecs hold no state and are shared, while a Ctx belongs to a single validation.
 */
#include "base/record.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_text.h"
#include "base/record_fields.h"
#include "base/time_text.h"

namespace base {

using nlohmann::json;

// ---- JsonValue ----

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const json& value) : value_(std::make_unique<json>(value)) {}
JsonValue::JsonValue(json&& value) : value_(std::make_unique<json>(std::move(value))) {}
// Copies are deep. An unset source gives an unset copy, not one that holds an explicit null.
JsonValue::JsonValue(const JsonValue& other) : value_(other.value_ ? std::make_unique<json>(*other.value_) : nullptr) {}
// The move leaves the source unset, so it reads as null afterwards, even when it is a JsonObject.
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) value_ = other.value_ ? std::make_unique<json>(*other.value_) : nullptr;
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

// The static null lets an unset value be read without an allocation. A reference to a held value
// ends when this object is assigned to or destroyed.
const json& JsonValue::get() const {
  static const json null_value;
  return value_ ? *value_ : null_value;
}

json& JsonValue::mut() {
  if (!value_) value_ = std::make_unique<json>();
  return *value_;
}

bool JsonValue::is_null() const { return !value_ || value_->is_null(); }

// Compares through get(), so an unset value equals one that holds an explicit null.
bool operator==(const JsonValue& a, const JsonValue& b) { return a.get() == b.get(); }

// Holds a real empty object from the start, so an untouched member is written as {} and not as
// null.
JsonObject::JsonObject() : JsonValue(json::object()) {}
// Does not check that the value is an object; JsonObjectCodec does so before it gets here.
JsonObject::JsonObject(const json& value) : JsonValue(value) {}

// ---- ValidationError ----

namespace {

// Joins the steps with dots: ["body", "tracks", 0, "name"] becomes "body.tracks.0.name". Indexes
// are not strings, so they go through dump().
std::string loc_text(const json& loc) {
  std::string out;
  for (const auto& part : loc) {
    if (!out.empty()) out += ".";
    out += part.is_string() ? part.get<std::string>() : part.dump();
  }
  return out;
}

std::string summary(const std::string& title, const json& errors) {
  size_t n = errors.size();
  std::string out = std::to_string(n) + (n == 1 ? " validation error" : " validation errors") + " for " + title;
  for (const auto& e : errors) {
    std::string loc = loc_text(e.value("loc", json::array()));
    if (!loc.empty()) out += "\n" + loc;
    std::string input = e.contains("input") ? e["input"].dump() : "null";
    // Keeps the message readable for large inputs: 97 bytes plus the three dots make 100. The full
    // input stays in the error list.
    if (input.size() > 100) input = input.substr(0, 97) + "...";
    out += "\n  " + e.value("msg", std::string()) + " [type=" + e.value("type", std::string()) +
           ", input_value=" + input + "]";
  }
  return out;
}

json loc_json(const Loc& loc) {
  json out = json::array();
  for (const auto& part : loc) {
    if (part.index >= 0) out.push_back(part.index);
    else out.push_back(part.key);
  }
  return out;
}

}  // namespace

// The summary is built once, for what(). The list sits behind a shared pointer, so copying the
// exception copies no JSON.
ValidationError::ValidationError(const std::string& title, const json& errors)
    : Error(summary(title, errors)), errors_(std::make_shared<const json>(errors)) {}

ValidationError ValidationError::single(const std::string& type, const Loc& loc, const std::string& msg,
                                        const json& input) {
  json e = {{"type", type}, {"loc", loc_json(loc)}, {"msg", msg}, {"input", input}};
  // The last step of the location serves as the title, so a failure at {"body", "path"} reads "1
  // validation error for path".
  return ValidationError(loc.empty() ? std::string("value") : loc.back().key, json::array({e}));
}

void require_path_text(std::string_view text, const Loc& loc) {
  if (!has_control_characters(text)) return;
  throw ValidationError::single("value_error", loc, "Value error, a path must not hold control characters",
                                std::string(text));
}

const json& ValidationError::errors() const { return *errors_; }

json ValidationError::detail() const { return json{{"detail", *errors_}}; }

// ---- SentFields ----

bool SentFields::has(std::string_view name) const {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Keeps a name once, at its first position. The defaulted comparison of SentFields depends on
// order, and read_record marks in table order, so the key order of the body makes no difference.
void SentFields::mark(std::string_view name) {
  if (!has(name)) names.emplace_back(name);
}

namespace record {

// ---- Ctx ----

Ctx::Ctx(const Loc& prefix) : prefix_(prefix) {}

// Builds the full location only when something fails: prefix {"body"} and path tracks, 2, name
// give ["body", "tracks", 2, "name"]. The key views are copied into strings here, because the list
// outlives the path.
void Ctx::error(std::string_view type, std::string msg, const json& input) {
  json loc = loc_json(prefix_);
  for (const auto& seg : path_) {
    if (seg.index >= 0) loc.push_back(seg.index);
    else loc.push_back(std::string(seg.key));
  }
  errors_.push_back(json{{"type", std::string(type)}, {"loc", std::move(loc)}, {"msg", std::move(msg)}, {"input", input}});
}

void Ctx::error_at(std::string_view key, std::string_view type, std::string msg, const json& input) {
  push(key);
  error(type, std::move(msg), input);
  pop();
}

std::string quoted_choices(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    // Of three values, the second is preceded by a comma and the last by "or"; a single value gets
    // no separator.
    if (i > 0) out += (i + 1 == values.size()) ? " or " : ", ";
    out += "'" + values[i] + "'";
  }
  return out;
}

bool check_min_items(size_t n, const json& in, Ctx& ctx, const Constraints* limits) {
  // List items are read with null limits, so a list inside a list passes here whatever its length.
  if (!limits || !limits->min_items || n >= *limits->min_items) return true;
  size_t need = *limits->min_items;
  ctx.error("too_short",
            "List should have at least " + std::to_string(need) + (need == 1 ? " item" : " items") +
                " after validation, not " + std::to_string(n),
            in);
  return false;
}

void raise_if_failed(Ctx& ctx, const std::string& title) {
  if (ctx.count() > 0) throw ValidationError(title, ctx.errors());
}

// ---- scalar codecs ----

namespace {

std::string number_text(double v, bool as_int) {
  // Bounds are stored as doubles; for a whole-number field 5.0 must read "5" in the message.
  if (as_int) return std::to_string(static_cast<long long>(v));
  return float_repr(v);
}

// Bounds shared by ints and floats; `as_int` picks how the bound is written.
bool check_bounds(double v, const json& in, Ctx& ctx, const Constraints* limits, bool as_int) {
  if (!limits) return true;
  // Written as a negated comparison so that a NaN, which compares false with everything, fails the
  // bound. The first bound that fails is the one reported.
  if (limits->ge && !(v >= *limits->ge)) {
    ctx.error("greater_than_equal", "Input should be greater than or equal to " + number_text(*limits->ge, as_int),
              in);
    return false;
  }
  if (limits->le && !(v <= *limits->le)) {
    ctx.error("less_than_equal", "Input should be less than or equal to " + number_text(*limits->le, as_int), in);
    return false;
  }
  return true;
}

class StringCodec : public Codec {
 public:
  bool read(const json& in, void* dst, Ctx& ctx, const Constraints* limits) const override {
    if (!in.is_string()) {
      // The error type follows what the field expects, so a number sent for a field with fixed
      // choices is answered with the list of choices and not with "string_type".
      if (limits && !limits->one_of.empty()) {
        ctx.error("literal_error", "Input should be " + quoted_choices(limits->one_of), in);
      } else if (limits && limits->datetime) {
        ctx.error("datetime_type", "Input should be a valid datetime", in);
      } else {
        ctx.error("string_type", "Input should be a valid string", in);
      }
      return false;
    }
    const auto& text = in.get_ref<const std::string&>();
    if (limits && !limits->one_of.empty() &&
        std::find(limits->one_of.begin(), limits->one_of.end(), text) == limits->one_of.end()) {
      ctx.error("literal_error", "Input should be " + quoted_choices(limits->one_of), in);
      return false;
    }
    // The parsed time is dropped: the field stores the text exactly as it was sent, without
    // normalising it.
    if (limits && limits->datetime && !parse_iso(text)) {
      ctx.error("datetime_parsing", "Input should be a valid datetime", in);
      return false;
    }
    *static_cast<std::string*>(dst) = text;
    return true;
  }
  void write(const void* src, json& out, bool) const override { out = *static_cast<const std::string*>(src); }
};

class BoolCodec : public Codec {
 public:
  bool read(const json& in, void* dst, Ctx& ctx, const Constraints*) const override {
    bool& out = *static_cast<bool*>(dst);
    if (in.is_boolean()) {
      out = in.get<bool>();
      return true;
    }
    // 0 and 1 are booleans too, as the validation layer of the family reads them.
    if (in.is_number_integer() && (in == 0 || in == 1)) {
      out = in == 1;
      return true;
    }
    ctx.error("bool_type", "Input should be a valid boolean", in);
    return false;
  }
  void write(const void* src, json& out, bool) const override { out = *static_cast<const bool*>(src); }
};

// Whole numbers. A float with no fractional part counts as whole unless the
// field is strict; texts and booleans never do.
template <class I>
class IntCodec : public Codec {
 public:
  bool read(const json& in, void* dst, Ctx& ctx, const Constraints* limits) const override {
    constexpr auto lo = std::numeric_limits<I>::min();
    constexpr auto hi = std::numeric_limits<I>::max();
    int64_t v = 0;
    // Must come before the is_number_integer test, which is true for unsigned values as well. Read
    // as int64_t, 18446744073709551615 would turn into -1 and pass as a small number.
    if (in.is_number_unsigned()) {
      uint64_t u = in.get<uint64_t>();
      if (u > static_cast<uint64_t>(hi)) return too_big(in, ctx);
      v = static_cast<int64_t>(u);
    } else if (in.is_number_integer()) {
      v = in.get<int64_t>();
      if (v < lo || v > hi) return too_big(in, ctx);
    } else if (in.is_number_float() && !(limits && limits->strict_int)) {
      double d = in.get<double>();
      // NaN and the infinities are refused here too, before the cast below, which is undefined for
      // them. 4.0 goes on as 4, while 4.5 is an error.
      if (!std::isfinite(d) || d != std::trunc(d)) {
        ctx.error("int_from_float", "Input should be a valid integer, got a number with a fractional part", in);
        return false;
      }
      // The upper test is >= because the largest int64_t, 2^63 - 1, rounds up to 2^63 as a double.
      // With > the value 2^63 would get through and overflow the cast.
      if (d < static_cast<double>(lo) || d >= static_cast<double>(hi)) return too_big(in, ctx);
      v = static_cast<int64_t>(d);
    } else {
      ctx.error("int_type", "Input should be a valid integer", in);
      return false;
    }
    if (!check_bounds(static_cast<double>(v), in, ctx, limits, true)) return false;
    *static_cast<I*>(dst) = static_cast<I>(v);
    return true;
  }
  void write(const void* src, json& out, bool) const override {
    out = static_cast<int64_t>(*static_cast<const I*>(src));
  }

 private:
  // Returns false so that read can report and leave in one statement.
  static bool too_big(const json& in, Ctx& ctx) {
    ctx.error("int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size", in);
    return false;
  }
};

class DoubleCodec : public Codec {
 public:
  bool read(const json& in, void* dst, Ctx& ctx, const Constraints* limits) const override {
    // Whole JSON numbers are accepted and converted, so 3 is stored as 3.0; booleans do not count
    // as numbers.
    if (!in.is_number()) {
      ctx.error("float_type", "Input should be a valid number", in);
      return false;
    }
    double v = in.get<double>();
    if (!check_bounds(v, in, ctx, limits, false)) return false;
    *static_cast<double*>(dst) = v;
    return true;
  }
  void write(const void* src, json& out, bool) const override { out = *static_cast<const double*>(src); }
};

class JsonValueCodec : public Codec {
 public:
  bool read(const json& in, void* dst, Ctx& ctx, const Constraints* limits) const override {
    // Turns away numbers and booleans, the JSON kinds missing from this list.
    if (limits && limits->text_or_structured && !(in.is_null() || in.is_string() || in.is_structured())) {
      ctx.error("json_kind", "Input should be a valid string, dictionary or list", in);
      return false;
    }
    *static_cast<JsonValue*>(dst) = JsonValue(in);
    return true;
  }
  void write(const void* src, json& out, bool) const override { out = static_cast<const JsonValue*>(src)->get(); }
  // Looks at the top of the value alone. With exclude_none a field that is null disappears, but
  // nulls deeper inside the free JSON are written as they are.
  bool is_null(const void* src) const override { return static_cast<const JsonValue*>(src)->is_null(); }
};

class JsonObjectCodec : public Codec {
 public:
  bool read(const json& in, void* dst, Ctx& ctx, const Constraints*) const override {
    if (!in.is_object()) {
      ctx.error("dict_type", "Input should be a valid dictionary", in);
      return false;
    }
    *static_cast<JsonObject*>(dst) = JsonObject(in);
    return true;
  }
  void write(const void* src, json& out, bool) const override { out = static_cast<const JsonObject*>(src)->get(); }
};

}  // namespace

// The codec is created on first use and lives until the program ends, so a FieldSpec can keep its
// address, and tables built during static initialisation find it ready.
const Codec& string_codec() {
  static const StringCodec c;
  return c;
}
const Codec& bool_codec() {
  static const BoolCodec c;
  return c;
}
const Codec& int_codec() {
  static const IntCodec<int> c;
  return c;
}
const Codec& int64_codec() {
  static const IntCodec<int64_t> c;
  return c;
}
const Codec& double_codec() {
  static const DoubleCodec c;
  return c;
}
const Codec& json_value_codec() {
  static const JsonValueCodec c;
  return c;
}
const Codec& json_object_codec() {
  static const JsonObjectCodec c;
  return c;
}

// ---- records ----

namespace {

// The field's own name wins over its aliases, and these are tried in declared order. A key that
// holds null counts as found; nullptr means that no spelling is there.
const json* find_field(const json& in, const FieldSpec& f) {
  auto it = in.find(f.name);
  if (it != in.end()) return &*it;
  for (const auto& a : f.aliases) {
    it = in.find(a);
    if (it != in.end()) return &*it;
  }
  return nullptr;
}

// Aliases count as declared even when the main name was used, so a body that carries both does not
// leave the alias among the extra keys.
bool is_declared(const RecordTable& table, const std::string& key) {
  for (const auto& f : table.fields) {
    if (f.name == key) return true;
    if (std::find(f.aliases.begin(), f.aliases.end(), key) != f.aliases.end()) return true;
  }
  return false;
}

}  // namespace

bool read_record(const RecordTable& table, const json& raw, void* obj, Ctx& ctx) {
  if (!raw.is_object()) {
    ctx.error("model_type", "Input should be a valid dictionary or instance of " + table.name, raw);
    return false;
  }
  const json* in = &raw;
  // Lives as long as the whole function because `in` may point to it. From here on the errors
  // quote the rewritten mapping, not the raw one.
  json rewritten;
  if (table.before && table.before(raw, rewritten)) in = &rewritten;

  // The Ctx may already hold errors from an outer record or an earlier list item. Comparing with
  // this count tells whether this record itself read well.
  size_t errors_before = ctx.count();
  SentFields* sent = table.sent ? table.sent(obj) : nullptr;
  // Goes on after a failure so that the caller learns of every bad field at once. An absent field
  // that is not required keeps the default the struct was built with.
  for (const FieldSpec& f : table.fields) {
    const json* value = find_field(*in, f);
    if (!value) {
      if (f.is_required) ctx.error_at(f.name, "missing", "Field required", *in);
      continue;
    }
    // Marked before the value is read, so a null counts as sent, and under the field's own name
    // even when it came in by an alias.
    if (sent) sent->mark(f.name);
    ctx.push(std::string_view(f.name));
    // The result can be ignored, since a codec that fails has added to the error count tested
    // below.
    f.codec->read(*value, f.member(obj), ctx, &f.limits);
    ctx.pop();
  }
  // Set even when nothing is left over, in which case the member becomes an empty object.
  if (table.extra) {
    json extra = json::object();
    for (auto it = in->begin(); it != in->end(); ++it)
      if (!is_declared(table, it.key())) extra[it.key()] = it.value();
    *table.extra(obj) = JsonValue(std::move(extra));
  }
  // The checks below may rely on each field being valid, so they are skipped once one has failed.
  if (ctx.count() > errors_before) return false;

  for (const auto& check : table.checks) {
    try {
      check(obj);
    } catch (const ValueError& e) {
      // Reported at the record's own location, since a check may concern several fields. The first
      // failing check ends the run; exceptions other than ValueError pass through.
      ctx.error("value_error", std::string("Value error, ") + e.what(), *in);
      return false;
    }
  }
  return true;
}

void write_record(const RecordTable& table, const void* obj, json& out, bool exclude_none) {
  out = json::object();
  auto& members = out.get_ref<json::object_t&>();
  for (size_t i : table.name_order) {
    const FieldSpec& f = table.fields[i];
    const void* m = f.cmember(obj);
    if (exclude_none && f.codec->is_null(m)) continue;
    // name_order is sorted as the object's map is, so the hint at the end makes each insertion
    // cheap. The null is a placeholder that the codec overwrites in place, which saves copying
    // nested values.
    auto it = members.emplace_hint(members.end(), f.name, nullptr);
    f.codec->write(m, it->second, exclude_none);
  }
  if (table.cextra) {
    // An unset member reads as null and is skipped. The extra keys are written with their nulls,
    // whatever exclude_none says.
    const json& extra = table.cextra(obj)->get();
    if (extra.is_object())
      for (auto it = extra.begin(); it != extra.end(); ++it) members[it.key()] = it.value();
  }
  // Comes last so that the hook sees the finished object and can replace keys in it.
  if (table.computed) table.computed(obj, out, exclude_none);
}

void validate_into(const RecordTable& table, const json& in, void* obj, const Loc& prefix) {
  Ctx ctx(prefix);
  // The result is not needed, because the Ctx knows of any failure. On a throw *obj may be partly
  // filled, so the caller must discard it.
  read_record(table, in, obj, ctx);
  raise_if_failed(ctx, table.name);
}

json dump_from(const RecordTable& table, const void* obj, bool exclude_none) {
  json out;
  write_record(table, obj, out, exclude_none);
  return out;
}

}  // namespace record
}  // namespace base
