#pragma once
// Readers of loosely typed JSON fields, shared by the timeline functions.
// Stored mappings may hold numbers as ints, floats or numeric texts; these
// helpers decide once what "absent", "empty" and "not a number" mean.
#include <optional>
#include <string>
#include <string_view>
#include <nlohmann/json_fwd.hpp>

namespace domain::timeline::fields {

using nlohmann::json;

// The value under `key`, or nullptr when `obj` is not an object or lacks it.
const json* get(const json& obj, std::string_view key);

// `value` when it is an array, else an empty array (loops over "a list" then
// treat anything else as no items).
const json& list(const json& value);

// The value as a finite real by Python's float() rules (ints, floats, bools,
// texts such as " 2.5 "); nullopt for null, objects, lists, unreadable texts,
// NaN and infinities.
std::optional<double> to_number(const json& value);

// Durations and trims: absent or unreadable count as 0.
double lenient(const json* value);

// Absent, null and "" give `fallback`; a readable value gives itself; anything
// else throws ValueError naming `what`.
double number_or(const json* value, double fallback, std::string_view what);

// Absent and null give nullopt; otherwise the number, or ValueError naming `what`.
std::optional<double> optional_number(const json* value, std::string_view what);

// Python truthiness: null, false, 0, "", [] and {} are false.
bool truthy(const json* value);

// A field as text: strings unchanged, numbers and bools as Python prints them,
// absent and null as "".
std::string text(const json* value);

// Text of a non-empty (truthy) field, else nullopt.
std::optional<std::string> text_if_set(const json* value);

// Equality of a stored field with a value, absent counting as null; numbers
// compare by value (3 == 3.0).
bool same(const json* stored, const json& value);

}  // namespace domain::timeline::fields
