/*
 * Gives exceptions a short name for reports and builds system errors from errno values. Members of
 * the Error family name themselves; other types are demangled.
 */
#include "base/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace base {

std::string short_type_name(const std::exception& e) {
  if (auto* ours = dynamic_cast<const Error*>(&e)) return ours->type_name();
  int status = 0;
  const char* mangled = typeid(e).name();
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // The last "::" is sought only before the template arguments, so "a::Box<b::C>" becomes
  // "Box<b::C>" and not "C>".
  auto cut = name.find('<');
  std::string head = name.substr(0, cut);
  auto colon = head.rfind("::");
  if (colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

std::system_error errno_error(const std::string& what, int err) {
  return std::system_error(err, std::generic_category(), what);
}

}  // namespace base
