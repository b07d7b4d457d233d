#pragma once
// Validated records. A record is a plain struct (its member initialisers are
// its defaults) plus one static table of its fields; one generic validator
// turns JSON into the struct or into the standard error list, and one
// serializer turns it back, optionally leaving null fields out. The tables are
// written with record_fields.h, which only the files defining them include.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"

namespace base {

// A free-form JSON value inside a record (scripts, settings, metadata).
// Copyable and comparable; reads as JSON null until set.
class JsonValue {
 public:
  JsonValue();
  JsonValue(const nlohmann::json& value);  // NOLINT: implicit on purpose
  JsonValue(nlohmann::json&& value);       // NOLINT
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  // The held value; a JSON null when nothing was set.
  const nlohmann::json& get() const;
  // The held value for change in place (made null first when unset).
  nlohmann::json& mut();
  bool is_null() const;

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::unique_ptr<nlohmann::json> value_;
};

// A JSON object inside a record; an empty object until set. Validation
// refuses anything but an object.
class JsonObject : public JsonValue {
 public:
  JsonObject();
  JsonObject(const nlohmann::json& value);  // NOLINT
  friend bool operator==(const JsonObject& a, const JsonObject& b) {
    return static_cast<const JsonValue&>(a) == static_cast<const JsonValue&>(b);
  }
};

// One step of an error location: a key or a list index.
struct LocPart {
  std::string key;
  int64_t index = -1;  // >= 0 for a list index
  LocPart(std::string k) : key(std::move(k)) {}  // NOLINT
  LocPart(const char* k) : key(k) {}             // NOLINT
  LocPart(int i) : index(i) {}                   // NOLINT
  LocPart(int64_t i) : index(i) {}               // NOLINT
  LocPart(size_t i) : index(static_cast<int64_t>(i)) {}  // NOLINT
};
// Where a validated value sits in its document, e.g. {"body"} for a request body.
using Loc = std::vector<LocPart>;

// A failed validation: the list of {"type", "loc", "msg", "input"} objects
// that the HTTP layer answers with status 422 as {"detail": list}. what() is a
// readable summary naming the record and every message.
class ValidationError : public Error {
 public:
  ValidationError(const std::string& title, const nlohmann::json& errors);
  // A one-entry list, for checks made outside a record table.
  static ValidationError single(const std::string& type, const Loc& loc, const std::string& msg,
                                const nlohmann::json& input);
  const nlohmann::json& errors() const;
  // {"detail": errors()}
  nlohmann::json detail() const;
  const char* type_name() const noexcept override { return "ValidationError"; }

 private:
  std::shared_ptr<const nlohmann::json> errors_;
};

// Thrown by a record-level check; reported as "Value error, <message>" at the
// record's location.
Q_ERROR(ValueError, Error);

// A text from outside that is to become a file-system path: throws
// ValidationError ("value_error" at `loc`) when it holds a control character.
// A NUL would let the system calls read a shorter path than the one checked.
void require_path_text(std::string_view text, const Loc& loc);

// The names of the fields a body carried, for update requests that must tell
// "sent as null" from "not sent".
struct SentFields {
  std::vector<std::string> names;
  bool has(std::string_view name) const;
  void mark(std::string_view name);
  bool operator==(const SentFields&) const = default;
};

namespace record {

class Ctx;

// Per-field limits; a list element gets none.
struct Constraints {
  std::optional<double> ge;              // inclusive lower bound of a number
  std::optional<double> le;              // inclusive upper bound of a number
  std::vector<std::string> one_of;       // allowed texts
  std::optional<size_t> min_items;       // shortest list
  bool strict_int = false;               // refuse whole floats (4.0) for an int
  bool datetime = false;                 // text must be an ISO-8601 date and time
  bool text_or_structured = false;       // a free JSON value: null, text, object or list only
};

// How one C++ value type reads from and writes to JSON.
class Codec {
 public:
  virtual ~Codec() = default;
  // Reads `in` into *dst (an object of the codec's type); on failure reports
  // to ctx and returns false.
  virtual bool read(const nlohmann::json& in, void* dst, Ctx& ctx, const Constraints* limits) const = 0;
  // Writes *src into out.
  virtual void write(const void* src, nlohmann::json& out, bool exclude_none) const = 0;
  // True when *src is a null that exclude_none leaves out.
  virtual bool is_null(const void* /*src*/) const { return false; }
};

struct RecordTable;

// How a field appears in a compact stored form, one that writes a key only
// when its value differs from what a reader assumes without it (the stored
// scenes). The walk over the table is the stored form's own.
struct CompactRule {
  // When the key is written.
  enum class Write : uint8_t {
    not_null,        // any value but null (the default)
    always,          // null included
    non_empty,       // not null and not an empty text, list or object
    non_zero,        // not null, not 0 and not false
    not_as_missing,  // not null and not the value a missing key reads as
  };
  // How a stored value is read back.
  enum class Read : uint8_t {
    as_is,             // the value unchanged (the default)
    falsy_as_missing,  // null, 0, "", [] and {} read as a missing key does
    truth,             // true or false by the value's truth
    whole_number,      // a number truncated, or the text of a whole number
    ignored,           // never read: the record's own default applies
  };
  Write write = Write::not_null;
  Read read = Read::as_is;
  // What a missing key reads as; unset: the record's own default.
  std::optional<JsonValue> missing;
};

struct FieldSpec {
  std::string name;
  std::vector<std::string> aliases;
  bool is_required = false;
  const Codec* codec = nullptr;
  void* (*member)(void*) = nullptr;
  const void* (*cmember)(const void*) = nullptr;
  Constraints limits;
  CompactRule compact;
  // The table of a nested record (held directly, optional or in a list).
  const RecordTable& (*nested)() = nullptr;

  FieldSpec& required() { is_required = true; return *this; }
  FieldSpec& alias(std::string name_) { aliases.push_back(std::move(name_)); return *this; }
  FieldSpec& ge(double v) { limits.ge = v; return *this; }
  FieldSpec& le(double v) { limits.le = v; return *this; }
  FieldSpec& between(double lo, double hi) { limits.ge = lo; limits.le = hi; return *this; }
  FieldSpec& one_of(std::vector<std::string> values) { limits.one_of = std::move(values); return *this; }
  FieldSpec& min_items(size_t n) { limits.min_items = n; return *this; }
  FieldSpec& strict() { limits.strict_int = true; return *this; }
  FieldSpec& datetime() { limits.datetime = true; return *this; }
  FieldSpec& text_or_structured() { limits.text_or_structured = true; return *this; }
  FieldSpec& write_when(CompactRule::Write w) { compact.write = w; return *this; }
  FieldSpec& read_as(CompactRule::Read r) { compact.read = r; return *this; }
  FieldSpec& missing_reads(JsonValue v) { compact.missing = std::move(v); return *this; }
};

struct RecordTable {
  std::string name;
  std::vector<FieldSpec> fields;
  // Indexes into `fields` in name order, so output objects are built by
  // appending (filled by TableBuilder::build).
  std::vector<size_t> name_order;
  // Rewrites the incoming mapping before the fields are read; returns false
  // when it left it as it was (out untouched).
  std::function<bool(const nlohmann::json& in, nlohmann::json& out)> before;
  // Record-level checks run after every field read well; they throw ValueError
  // and may complete fields.
  std::vector<std::function<void(void*)>> checks;
  // Adds computed keys to the serialized form.
  std::function<void(const void*, nlohmann::json& out, bool exclude_none)> computed;
  // Where undeclared keys are kept (null: dropped).
  JsonValue* (*extra)(void*) = nullptr;
  const JsonValue* (*cextra)(const void*) = nullptr;
  // Where the names of the sent fields go (null: not remembered).
  SentFields* (*sent)(void*) = nullptr;
};

// Validates `in` against `table` into *obj (default-constructed by the caller).
// Throws ValidationError with every problem found, located under `prefix`.
void validate_into(const RecordTable& table, const nlohmann::json& in, void* obj, const Loc& prefix);
// The serialized form of *obj.
nlohmann::json dump_from(const RecordTable& table, const void* obj, bool exclude_none);

}  // namespace record

// The record T read from `in`; throws ValidationError.
template <class T>
T validate(const nlohmann::json& in, const Loc& prefix = {}) {
  T out{};
  record::validate_into(T::table(), in, &out, prefix);
  return out;
}

// The JSON form of a record; with exclude_none, fields holding null (at any
// depth) are left out.
// (J only defers the need for the complete json type to the caller.)
template <class T, class J = nlohmann::json>
J dump(const T& value, bool exclude_none = false) {
  return record::dump_from(T::table(), &value, exclude_none);
}

}  // namespace base
