#include "input/member_checks.h"

#include <cmath>
#include <string>

#include "base/run_paths.h"

namespace movik {

namespace {

constexpr size_t kSocketNameLimit = 64;

}  // namespace

const Json* memberOf(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

bool integerIn(const Json* value, int64_t low, int64_t high, int64_t& result) {
  // is_number is false for booleans: true never passes for 1.
  if (value == nullptr || !value->is_number()) return false;
  const double number = value->get<double>();
  if (!std::isfinite(number) || number != std::floor(number)) return false;
  if (number < static_cast<double>(low) || number > static_cast<double>(high)) return false;
  result = static_cast<int64_t>(number);
  return true;
}

bool validSocketName(const Json* value) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string& name = value->get_ref<const std::string&>();
  // Text that is not UTF-8 has no length here, and so fails the first rule.
  if (!isUtf8(name) || name.empty() || name.size() > kSocketNameLimit) return false;
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  if (name == "." || name == "..") return false;
  return name != kControlSocketName && name != kConsoleLogName;
}

}  // namespace movik
