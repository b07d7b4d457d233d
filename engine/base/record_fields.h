/*
 * Maps each C++ member type to a codec at compile time and builds the field tables that the
 * generic reader and writer walk. TableBuilder::field asks codec_for for the codec of a member and
 * stores it beside two functions that find the member in a record. Codecs for containers call
 * codec_for again for their elements, so types nest freely, and the Ctx passed down tracks the
 * location and collects the errors. A codec pushes a step before it reads an element and pops it
 * afterwards. Tables and codecs are function-local statics, which lets them point at one another
 * for the rest of the program.
 */
#pragma once
// Writing record tables: the value codecs for every member type a record may
// have, and TableBuilder. Include this only in the source files that define
// tables; headers of records include record.h alone.
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/record.h"

namespace base::record {

// The running state of one validation: where we are and what went wrong.
class Ctx {
 public:
  // Keeps a reference to `prefix`, which must outlive the Ctx.
  explicit Ctx(const Loc& prefix);
  // The key is not copied, so its text must stay alive until the matching pop(). Field names in
  // static tables and keys of the JSON being read meet this.
  void push(std::string_view key) { path_.push_back({key, -1}); }
  void push(int64_t index) { path_.push_back({{}, index}); }
  // Needs a push before it; an unmatched pop on an empty path is undefined.
  void pop() { path_.pop_back(); }
  // Adds one error at the current location.
  void error(std::string_view type, std::string msg, const nlohmann::json& input);
  // Adds one error at the current location extended by `key`.
  void error_at(std::string_view key, std::string_view type, std::string msg, const nlohmann::json& input);
  size_t count() const { return errors_.size(); }
  nlohmann::json& errors() { return errors_; }

 private:
  // Like LocPart, but with a view as its key, so that following the path costs no string copies
  // while nothing is wrong. An index of -1 marks a key.
  struct Seg {
    std::string_view key;
    int64_t index;
  };
  const Loc& prefix_;
  std::vector<Seg> path_;
  // Starts as an array, so a validation without errors yields an empty list and not null.
  nlohmann::json errors_ = nlohmann::json::array();
};

// Scalar codecs (record.cpp).
const Codec& string_codec();
const Codec& bool_codec();
const Codec& int_codec();
const Codec& int64_codec();
const Codec& double_codec();
const Codec& json_value_codec();
const Codec& json_object_codec();
// Reads and writes a record through its table.
bool read_record(const RecordTable& table, const nlohmann::json& in, void* obj, Ctx& ctx);
void write_record(const RecordTable& table, const void* obj, nlohmann::json& out, bool exclude_none);
// Throws ValidationError titled `title` when ctx holds errors.
void raise_if_failed(Ctx& ctx, const std::string& title);
// "'a', 'b' or 'c'"
std::string quoted_choices(const std::vector<std::string>& values);
// The element count check shared by every list codec.
bool check_min_items(size_t n, const nlohmann::json& in, Ctx& ctx, const Constraints* limits);

// Declared ahead of its definition because the container codecs below name it for their element
// types, while it in turn names them.
template <class T>
const Codec& codec_for();

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
// Matches maps with text keys and the default order only, since a JSON object has no other kind of
// key.
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... Ts>
struct is_variant<std::variant<Ts...>> : std::true_type {};

template <class T>
class OptionalCodec : public Codec {
 public:
  bool read(const nlohmann::json& in, void* dst, Ctx& ctx, const Constraints* limits) const override {
    auto& out = *static_cast<std::optional<T>*>(dst);
    // A null is valid for an optional whatever limits the field has, and it clears a default that
    // was set.
    if (in.is_null()) {
      out.reset();
      return true;
    }
    // The value must exist before the inner codec can write into it. If that read fails, the
    // optional stays filled with a value not to be used.
    out.emplace();
    // The limits are passed on, so a range set on an optional number applies to the number inside.
    return codec_for<T>().read(in, &*out, ctx, limits);
  }
  void write(const void* src, nlohmann::json& out, bool exclude_none) const override {
    const auto& v = *static_cast<const std::optional<T>*>(src);
    if (!v) {
      out = nullptr;
      return;
    }
    codec_for<T>().write(&*v, out, exclude_none);
  }
  bool is_null(const void* src) const override { return !static_cast<const std::optional<T>*>(src)->has_value(); }
};

template <class T>
class ListCodec : public Codec {
 public:
  bool read(const nlohmann::json& in, void* dst, Ctx& ctx, const Constraints* limits) const override {
    auto& out = *static_cast<std::vector<T>*>(dst);
    // Drops the default items first, so a sent list replaces them and is not appended to them.
    out.clear();
    if (!in.is_array()) {
      ctx.error("list_type", "Input should be a valid list", in);
      return false;
    }
    // Sized before the loop so that the codecs can write straight into the items. Taking the
    // address of an item rules out bool as T, because std::vector<bool> has no addressable items.
    out.resize(in.size());
    bool ok = true;
    const Codec& item = codec_for<T>();
    for (size_t i = 0; i < in.size(); ++i) {
      ctx.push(static_cast<int64_t>(i));
      // The read stands before `&& ok` so that later items are still read after a failure; the
      // other way round, the first bad item would hide the rest. The field's limits concern the
      // list, hence the nullptr.
      ok = item.read(in[i], &out[i], ctx, nullptr) && ok;
      ctx.pop();
    }
    // The count check also stands first, so a list that is too short and holds bad items reports
    // both.
    return check_min_items(in.size(), in, ctx, limits) && ok;
  }
  void write(const void* src, nlohmann::json& out, bool exclude_none) const override {
    const auto& v = *static_cast<const std::vector<T>*>(src);
    out = nlohmann::json::array();
    auto& arr = out.get_ref<nlohmann::json::array_t&>();
    arr.resize(v.size());
    const Codec& item = codec_for<T>();
    // An empty optional in a list is written as null even with exclude_none, which keeps the
    // positions of the other items.
    for (size_t i = 0; i < v.size(); ++i) item.write(&v[i], arr[i], exclude_none);
  }
};

template <class T>
class MapCodec : public Codec {
 public:
  bool read(const nlohmann::json& in, void* dst, Ctx& ctx, const Constraints* /*limits*/) const override {
    auto& out = *static_cast<std::map<std::string, T>*>(dst);
    out.clear();
    if (!in.is_object()) {
      ctx.error("dict_type", "Input should be a valid dictionary", in);
      return false;
    }
    bool ok = true;
    const Codec& item = codec_for<T>();
    for (auto it = in.begin(); it != in.end(); ++it) {
      ctx.push(std::string_view(it.key()));
      // Indexing creates the entry with a default value for the codec to fill. The key is pushed
      // as a step of the location, so an error names the entry it came from.
      ok = item.read(it.value(), &out[it.key()], ctx, nullptr) && ok;
      ctx.pop();
    }
    return ok;
  }
  void write(const void* src, nlohmann::json& out, bool exclude_none) const override {
    out = nlohmann::json::object();
    const Codec& item = codec_for<T>();
    // Entries are written without asking is_null, so a null entry keeps its key; exclude_none acts
    // on the fields of records.
    for (const auto& [k, v] : *static_cast<const std::map<std::string, T>*>(src)) item.write(&v, out[k], exclude_none);
  }
};

// A pair is a JSON list of exactly two items (a (start, end) span).
template <class A, class B>
class PairCodec : public Codec {
 public:
  bool read(const nlohmann::json& in, void* dst, Ctx& ctx, const Constraints* /*limits*/) const override {
    auto& out = *static_cast<std::pair<A, B>*>(dst);
    if (!in.is_array()) {
      ctx.error("tuple_type", "Input should be a valid tuple", in);
      return false;
    }
    // The length is settled before an item is read, so [1] gives a single "too_short" error ending
    // in "not 1" and no error about a missing second item.
    if (in.size() < 2) {
      ctx.error("too_short", "Tuple should have at least 2 items after validation, not " + std::to_string(in.size()),
                in);
      return false;
    }
    if (in.size() > 2) {
      ctx.error("too_long", "Tuple should have at most 2 items after validation, not " + std::to_string(in.size()),
                in);
      return false;
    }
    ctx.push(int64_t{0});
    bool ok = codec_for<A>().read(in[0], &out.first, ctx, nullptr);
    ctx.pop();
    ctx.push(int64_t{1});
    // Read even when the first item failed, so that both can be reported.
    ok = codec_for<B>().read(in[1], &out.second, ctx, nullptr) && ok;
    ctx.pop();
    return ok;
  }
  void write(const void* src, nlohmann::json& out, bool exclude_none) const override {
    const auto& v = *static_cast<const std::pair<A, B>*>(src);
    // Both places are made first, so that the item codecs can write into them directly.
    out = nlohmann::json::array({nullptr, nullptr});
    codec_for<A>().write(&v.first, out[0], exclude_none);
    codec_for<B>().write(&v.second, out[1], exclude_none);
  }
};

class RecordCodec : public Codec {
 public:
  explicit RecordCodec(const RecordTable& table) : table_(table) {}
  bool read(const nlohmann::json& in, void* dst, Ctx& ctx, const Constraints* /*limits*/) const override {
    return read_record(table_, in, dst, ctx);
  }
  void write(const void* src, nlohmann::json& out, bool exclude_none) const override {
    write_record(table_, src, out, exclude_none);
  }

 private:
  // A reference, so the table must outlive the codec; codec_for passes the static one from
  // T::table().
  const RecordTable& table_;
};

// True for a type with a static kType, which UnionCodec compares with the "type" text.
template <class T>
concept TaggedRecord = requires { T::kType; };

// A union discriminated by the text member "type": each alternative with a
// kType tag is chosen by it; an alternative without one (a raw record) takes
// every other tag.
template <class V>
class UnionCodec;

template <class... Ts>
class UnionCodec<std::variant<Ts...>> : public Codec {
  using V = std::variant<Ts...>;

 public:
  bool read(const nlohmann::json& in, void* dst, Ctx& ctx, const Constraints* /*limits*/) const override {
    auto& out = *static_cast<V*>(dst);
    if (!in.is_object()) {
      ctx.error("model_attributes_type", "Input should be a valid dictionary or object to extract fields from", in);
      return false;
    }
    auto it = in.find("type");
    int index = -1;
    // A "type" that is not text leaves the index at -1 and is treated like an unknown tag.
    if (it != in.end() && it->is_string()) index = tag_index(it->template get_ref<const std::string&>());
    // The untagged alternative, where there is one, also takes objects with no "type" at all, so
    // the errors below arise only in unions without it.
    if (index < 0) index = fallback_index();
    if (index < 0) {
      if (it == in.end()) {
        ctx.error("union_tag_not_found", "Unable to extract tag using discriminator 'type'", in);
      } else {
        // A tag that is not text is shown as JSON, so a "type" of 5 appears as '5' in the message.
        std::string tag = it->is_string() ? it->template get<std::string>() : it->dump();
        ctx.error("union_tag_invalid",
                  "Input tag '" + tag + "' found using 'type' does not match any of the expected tags: " +
                      tag_list(),
                  in);
      }
      return false;
    }
    // The index is in range because tags() and readers() both have one entry per alternative, in
    // the same order.
    return readers()[index](in, out, ctx);
  }
  void write(const void* src, nlohmann::json& out, bool exclude_none) const override {
    // Adds no tag of its own. A tagged alternative must write "type" as one of its fields if the
    // output is to be read back as the same alternative.
    std::visit([&](const auto& alt) { codec_for<std::decay_t<decltype(alt)>>().write(&alt, out, exclude_none); },
               *static_cast<const V*>(src));
  }

 private:
  using Reader = bool (*)(const nlohmann::json&, V&, Ctx&);
  template <size_t I>
  static bool read_alt(const nlohmann::json& in, V& out, Ctx& ctx) {
    using Alt = std::variant_alternative_t<I, V>;
    // Replaces whatever the variant held with a default-constructed alternative, so nothing of an
    // earlier value remains.
    auto& alt = out.template emplace<I>();
    return codec_for<Alt>().read(in, &alt, ctx, nullptr);
  }
  // A variant needs its alternative as a compile-time number, while the tag is known only at run
  // time. This array of functions, one per alternative, bridges the two.
  static const Reader* readers() {
    static constexpr auto table = []<size_t... I>(std::index_sequence<I...>) {
      return std::array<Reader, sizeof...(Ts)>{&read_alt<I>...};
    }(std::index_sequence_for<Ts...>{});
    return table.data();
  }
  static const std::vector<std::string>& tags() {
    static const std::vector<std::string> t = [] {
      std::vector<std::string> out;
      (
          [&] {
            // An untagged alternative adds an empty text instead of nothing, so that position i
            // here stays alternative i of the variant.
            if constexpr (TaggedRecord<Ts>) out.emplace_back(Ts::kType);
            else out.emplace_back();
          }(),
          ...);
      return out;
    }();
    return t;
  }
  static int tag_index(const std::string& tag) {
    const auto& t = tags();
    for (size_t i = 0; i < t.size(); ++i)
      if (!t[i].empty() && t[i] == tag) return static_cast<int>(i);
    return -1;
  }
  // Finds the first untagged alternative, so a second one in the same union would not be chosen by
  // read. Gives -1 when each has a tag.
  static int fallback_index() {
    const auto& t = tags();
    for (size_t i = 0; i < t.size(); ++i)
      if (t[i].empty()) return static_cast<int>(i);
    return -1;
  }
  static std::string tag_list() {
    std::string out;
    for (const auto& t : tags()) {
      if (t.empty()) continue;
      if (!out.empty()) out += ", ";
      out += "'" + t + "'";
    }
    return out;
  }
};

// Tested before HasTable in codec_for, so a type that has both is read by its own codec.
template <class T>
concept HasCodec = requires { T::codec(); };
template <class T>
concept HasTable = requires { T::table(); };

// The codec of a member type; a record type has a static table(), a custom
// value type a static codec().
template <class T>
const Codec& codec_for() {
  // The comparisons are exact, so a type that matches none of them and is no known container must
  // bring a codec() or a table(). Each branch returns an object that lives until the program ends,
  // which lets FieldSpec keep a plain pointer to it.
  if constexpr (std::is_same_v<T, std::string>) {
    return string_codec();
  } else if constexpr (std::is_same_v<T, bool>) {
    return bool_codec();
  } else if constexpr (std::is_same_v<T, int>) {
    return int_codec();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return int64_codec();
  } else if constexpr (std::is_same_v<T, double>) {
    return double_codec();
  } else if constexpr (std::is_same_v<T, JsonObject>) {
    return json_object_codec();
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    return json_value_codec();
  } else if constexpr (is_optional<T>::value) {
    static const OptionalCodec<typename T::value_type> c;
    return c;
  } else if constexpr (is_vector<T>::value) {
    static const ListCodec<typename T::value_type> c;
    return c;
  } else if constexpr (is_string_map<T>::value) {
    static const MapCodec<typename T::mapped_type> c;
    return c;
  } else if constexpr (is_pair<T>::value) {
    static const PairCodec<typename T::first_type, typename T::second_type> c;
    return c;
  } else if constexpr (is_variant<T>::value) {
    static const UnionCodec<T> c;
    return c;
  } else if constexpr (HasCodec<T>) {
    return T::codec();
  } else {
    // Depends on T, so it fires only when a type without a codec is really used, and it gives one
    // clear message in place of a long template error.
    static_assert(HasTable<T>, "no codec for this member type");
    static const RecordCodec c(T::table());
    return c;
  }
}

// Declared for use inside decltype and never called: it extracts the member's type V from a
// pointer to member. C may be a base of the record when the member is inherited.
template <class C, class V>
V member_value_type(V C::*);

// The record type held by a member (directly, optional or in a list), or void.
template <class V>
struct held_record {
  using type = std::conditional_t<HasTable<V>, V, void>;
};
// Inheriting from the inner case peels one layer at a time, so a list of optional records still
// gives the record. Maps, pairs and unions are not looked into and give void.
template <class V>
struct held_record<std::optional<V>> : held_record<V> {};
template <class V>
struct held_record<std::vector<V>> : held_record<V> {};

template <class T, auto M>
void* member_of(void* obj) {
  // The void pointer must have been made from a T*, since the cast back adjusts nothing.
  return &(static_cast<T*>(obj)->*M);
}
template <class T, auto M>
const void* cmember_of(const void* obj) {
  return &(static_cast<const T*>(obj)->*M);
}

// Builds the table of record T:
//   TableBuilder<T> b("AudioTrackModel");
//   b.field<&T::volume_db>("volume_db");
//   b.check([](T& t) { if (...) throw base::ValueError("..."); });
//   return b.build();
template <class T>
class TableBuilder {
 public:
  using Record = T;
  explicit TableBuilder(std::string name) { table_.name = std::move(name); }

  template <auto M>
  FieldSpec& field(std::string name) {
    using V = decltype(member_value_type(M));
    FieldSpec f;
    f.name = std::move(name);
    // A record held directly has its table built right here. A list or an optional asks for its
    // element's codec only when it reads or writes, so a record may hold a list of its own type
    // without re-entering its unfinished table.
    f.codec = &codec_for<V>();
    f.member = &member_of<T, M>;
    f.cmember = &cmember_of<T, M>;
    using Held = typename held_record<V>::type;
    // Stores the function and does not call it, for the same reason: the nested table may be the
    // one being built.
    if constexpr (!std::is_void_v<Held>) f.nested = &Held::table;
    table_.fields.push_back(std::move(f));
    // The reference points into a vector that the next field() or append() may move. Chain the
    // refinements at once and do not keep it.
    return table_.fields.back();
  }
  // Fields already described elsewhere (a shared base), appended in order.
  void append(const std::vector<FieldSpec>& fields) {
    // The fields are copied, so refining one here leaves the source as it was. Their accessors
    // still cast to the type they were described for, so that type must be T or lie at the very
    // start of T.
    table_.fields.insert(table_.fields.end(), fields.begin(), fields.end());
  }
  TableBuilder& before(std::function<bool(const nlohmann::json&, nlohmann::json&)> fn) {
    // There is one such hook per table; a second call replaces the first.
    table_.before = std::move(fn);
    return *this;
  }
  TableBuilder& check(void (*fn)(T&)) {
    // Checks add up and run in the order they were added. The wrapper restores the type that the
    // generic reader has lost.
    table_.checks.push_back([fn](void* obj) { fn(*static_cast<T*>(obj)); });
    return *this;
  }
  TableBuilder& computed(void (*fn)(const T&, nlohmann::json&, bool exclude_none)) {
    table_.computed = [fn](const void* obj, nlohmann::json& out, bool ex) { fn(*static_cast<const T*>(obj), out, ex); };
    return *this;
  }
  template <JsonValue T::*M>
  TableBuilder& keep_extra() {
    // The member is a template argument, so the lambdas capture nothing and convert to the plain
    // function pointers that the table holds. Both are set together: read_record needs the first
    // and write_record the second.
    table_.extra = [](void* obj) { return &(static_cast<T*>(obj)->*M); };
    table_.cextra = [](const void* obj) { return &(static_cast<const T*>(obj)->*M); };
    return *this;
  }
  template <SentFields T::*M>
  TableBuilder& track_sent() {
    table_.sent = [](void* obj) { return &(static_cast<T*>(obj)->*M); };
    return *this;
  }
  // A field declared earlier (by a shared fragment), to refine it.
  FieldSpec& field_named(std::string_view name) {
    for (auto& f : table_.fields)
      if (f.name == name) return f;
    // Thrown while the table is being built, so a misspelt name shows on the first use of the
    // record and is not silently ignored.
    throw std::logic_error("no field " + std::string(name) + " in " + table_.name);
  }
  RecordTable build() {
    auto& order = table_.name_order;
    order.resize(table_.fields.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indexes and leaves the fields in place, since their declared order decides the order
    // of errors. Fields id, name, group give 2, 0, 1, which stands for group, id, name.
    std::sort(order.begin(), order.end(),
              [this](size_t a, size_t b) { return table_.fields[a].name < table_.fields[b].name; });
    // Moves the table out, so the builder is spent after this call.
    return std::move(table_);
  }

 private:
  RecordTable table_;
};

// Defines T::table() from the function body that follows, which receives
// `TableBuilder<T>& b`:
//   Q_RECORD_TABLE(GroupModel) { Q_FIELD(id).required(); Q_FIELD(name); }
#define Q_RECORD_TABLE(T)                                          \
  static void q_fields_of_##T(::base::record::TableBuilder<T>& b); \
  const ::base::record::RecordTable& T::table() {                  \
    static const ::base::record::RecordTable t = [] {              \
      ::base::record::TableBuilder<T> b(#T);                       \
      q_fields_of_##T(b);                                          \
      return b.build();                                            \
    }();                                                           \
    return t;                                                      \
  }                                                                \
  static void q_fields_of_##T(::base::record::TableBuilder<T>& b)

// Inside Q_RECORD_TABLE: the field whose JSON name is the member's name.
#define Q_FIELD(m) b.field<&std::remove_reference_t<decltype(b)>::Record::m>(#m)

// Any value type (a union, a list of records) read from `in`; throws
// ValidationError titled `title`.
template <class T>
T validate_value(const nlohmann::json& in, const Loc& prefix, const std::string& title) {
  // Default-constructed first, so T must allow that; for a union this is its first alternative
  // until the tag selects another.
  T out{};
  Ctx ctx(prefix);
  // No field stands behind this value, so there are no limits to pass; nested records still apply
  // those of their own tables.
  codec_for<T>().read(in, &out, ctx, nullptr);
  raise_if_failed(ctx, title);
  return out;
}

// The JSON form of any value type.
template <class T>
nlohmann::json dump_value(const T& value, bool exclude_none) {
  nlohmann::json out;
  // exclude_none affects records inside the value. An empty optional passed in directly still
  // comes out as null.
  codec_for<T>().write(&value, out, exclude_none);
  return out;
}

}  // namespace base::record
