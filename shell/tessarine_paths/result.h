#pragma once
// The shell's answer type for operations that give a value or one line of
// error text (the text the web interface or standard error shows as is).
#include <optional>
#include <string>
#include <utility>

namespace shell {

template <class T>
struct Result {
  std::optional<T> value;
  std::string error;

  static Result ok(T v) { return Result{std::move(v), {}}; }
  static Result fail(std::string e) { return Result{std::nullopt, std::move(e)}; }
  bool has_value() const { return value.has_value(); }
};

// Success or an error text.
using Status = std::optional<std::string>;

}  // namespace shell
