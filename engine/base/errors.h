#pragma once
// The root of the engine's exception families. The 500 answer and log lines
// name an error by its short type name ("AppDependencyError").
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

namespace base {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* type_name() const noexcept { return "Error"; }
};

// The short type name of any exception: ours name themselves, others are
// demangled and stripped of their namespaces.
std::string short_type_name(const std::exception& e);

// The error of a failed system call: `err` (errno when not given) with
// `what` in front, so what() reads "cannot write /x: No space left on device".
// Throw it, or take its what() into an error family of its own.
std::system_error errno_error(const std::string& what, int err = errno);

}  // namespace base

// Declares an error family member: `Q_ERROR(AppDependencyError, base::Error);`
#define Q_ERROR(Name, Base)                                                   \
  class Name : public Base {                                                  \
   public:                                                                    \
    explicit Name(const std::string& message) : Base(message) {}             \
    const char* type_name() const noexcept override { return #Name; }         \
  }
