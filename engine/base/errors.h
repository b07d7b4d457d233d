#pragma once
// The root of the engine's exception families. The 500 answer and log lines
// name an error by its short type name ("AppDependencyError").
#include <exception>
#include <stdexcept>
#include <string>

namespace base {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* type_name() const noexcept { return "Error"; }
};

// The short type name of any exception: ours name themselves, others are
// demangled and stripped of their namespaces.
std::string short_type_name(const std::exception& e);

}  // namespace base

// Declares an error family member: `Q_ERROR(AppDependencyError, base::Error);`
#define Q_ERROR(Name, Base)                                                   \
  class Name : public Base {                                                  \
   public:                                                                    \
    explicit Name(const std::string& message) : Base(message) {}             \
    const char* type_name() const noexcept override { return #Name; }         \
  }
