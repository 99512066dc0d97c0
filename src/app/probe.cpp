#include "app/probe.h"

#include "base/reporting.h"
#include "platform/platform.h"

namespace movik {

int probeError(std::optional<std::string_view> message) {
  printLine(Json{{"probe", "error"}, {"message", std::string(message.value_or("unknown error"))}});
  return 4;
}

bool hasEntitlement() {
  std::optional<EntitlementValue> value = platform().entitlement(kEntitlement);
  return value && value->isBoolean && value->boolean;
}

bool names(const std::optional<std::string>& text, std::string_view word) {
  return text && text->find(word) != std::string::npos;
}

int probe() {
  if (!hasEntitlement()) {
    printLine(Json{{"probe", "entitlement"}});
    return 2;
  }
  if (!platform().isSupported()) {
    printLine(Json{{"probe", "unsupported"}});
    return 3;
  }
  MachineConfiguration minimal;
  minimal.cpuCount = 2;
  minimal.memorySize = 1073741824;
  minimal.socketDevices.emplace_back();
  std::optional<PlatformError> error = platform().validate(minimal);
  bool onlyLacksBootLoader = error && error->domain == kPlatformErrorDomain &&
                             error->code == kErrorInvalidVirtualMachineConfiguration &&
                             names(error->description, "bootLoader");
  if (!error || onlyLacksBootLoader) {
    printLine(Json{{"probe", "ok"}, {"egress", 2}});
    return 0;
  }
  return probeError(error->domain + " " + std::to_string(error->code) + ": " + error->description);
}

}  // namespace movik
