#include "power_button.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "io.h"
#include "system.h"

namespace movik::agent {
namespace {

// The kernel's ACPI event family (drivers/acpi/event.c).
constexpr const char* kFamilyName = "acpi_event";
constexpr const char* kGroupName = "acpi_mc_group";
constexpr uint16_t kEventAttribute = 1;
constexpr size_t kDeviceClassSize = 20;
constexpr const char* kPowerButtonClass = "button/power";

struct Attribute {
  uint16_t type;
  const unsigned char* data;
  size_t length;
};

// The attributes in [data, data + length), in order.
std::vector<Attribute> attributes(const unsigned char* data, size_t length) {
  std::vector<Attribute> result;
  while (length >= NLA_HDRLEN) {
    nlattr header;
    std::memcpy(&header, data, sizeof header);
    if (header.nla_len < NLA_HDRLEN || header.nla_len > length) break;
    result.push_back({static_cast<uint16_t>(header.nla_type & NLA_TYPE_MASK), data + NLA_HDRLEN,
                      header.nla_len - size_t{NLA_HDRLEN}});
    size_t step = NLA_ALIGN(header.nla_len);
    if (step >= length) break;
    data += step;
    length -= step;
  }
  return result;
}

uint32_t readNumber(const Attribute& attribute) {
  uint32_t value = 0;
  if (attribute.length == 2) {
    uint16_t small;
    std::memcpy(&small, attribute.data, 2);
    value = small;
  } else if (attribute.length >= 4) {
    std::memcpy(&value, attribute.data, 4);
  }
  return value;
}

bool sendFamilyRequest(int socket) {
  struct {
    nlmsghdr message;
    genlmsghdr generic;
    unsigned char attribute[NLA_HDRLEN + 16];
  } request{};
  size_t nameSize = std::strlen(kFamilyName) + 1;
  nlattr name{static_cast<uint16_t>(NLA_HDRLEN + nameSize), CTRL_ATTR_FAMILY_NAME};
  std::memcpy(request.attribute, &name, sizeof name);
  std::memcpy(request.attribute + NLA_HDRLEN, kFamilyName, nameSize);
  request.message.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + GENL_HDRLEN + NLA_ALIGN(name.nla_len));
  request.message.nlmsg_type = GENL_ID_CTRL;
  request.message.nlmsg_flags = NLM_F_REQUEST;
  request.message.nlmsg_seq = 1;
  request.generic.cmd = CTRL_CMD_GETFAMILY;
  request.generic.version = 1;
  return ::send(socket, &request, request.message.nlmsg_len, 0) == static_cast<ssize_t>(request.message.nlmsg_len);
}

// The family's number and its event group's, from the controller's answer.
bool readFamilyAnswer(int socket, uint16_t& family, uint32_t& group) {
  std::vector<unsigned char> buffer(8192);
  ssize_t got = readSome(socket, buffer.data(), buffer.size());
  if (got < static_cast<ssize_t>(NLMSG_HDRLEN + GENL_HDRLEN)) return false;
  nlmsghdr header;
  std::memcpy(&header, buffer.data(), sizeof header);
  if (header.nlmsg_type == NLMSG_ERROR || header.nlmsg_len > static_cast<size_t>(got)) {
    errno = ENOENT;
    return false;
  }
  bool haveFamily = false;
  bool haveGroup = false;
  const unsigned char* body = buffer.data() + NLMSG_HDRLEN + GENL_HDRLEN;
  for (const Attribute& attribute : attributes(body, header.nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN)) {
    if (attribute.type == CTRL_ATTR_FAMILY_ID) {
      family = static_cast<uint16_t>(readNumber(attribute));
      haveFamily = true;
    } else if (attribute.type == CTRL_ATTR_MCAST_GROUPS) {
      for (const Attribute& entry : attributes(attribute.data, attribute.length)) {
        std::string name;
        uint32_t id = 0;
        for (const Attribute& field : attributes(entry.data, entry.length)) {
          if (field.type == CTRL_ATTR_MCAST_GRP_NAME)
            name.assign(reinterpret_cast<const char*>(field.data), strnlen(reinterpret_cast<const char*>(field.data), field.length));
          if (field.type == CTRL_ATTR_MCAST_GRP_ID) id = readNumber(field);
        }
        if (name == kGroupName) {
          group = id;
          haveGroup = true;
        }
      }
    }
  }
  if (!haveFamily || !haveGroup) errno = ENOENT;
  return haveFamily && haveGroup;
}

bool isPowerButtonEvent(const unsigned char* message, size_t length, uint16_t family) {
  nlmsghdr header;
  std::memcpy(&header, message, sizeof header);
  if (header.nlmsg_type != family || header.nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN) return false;
  for (const Attribute& attribute :
       attributes(message + NLMSG_HDRLEN + GENL_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN)) {
    if (attribute.type != kEventAttribute || attribute.length < kDeviceClassSize) continue;
    const char* deviceClass = reinterpret_cast<const char*>(attribute.data);
    if (strnlen(deviceClass, kDeviceClassSize) == std::strlen(kPowerButtonClass) &&
        std::strncmp(deviceClass, kPowerButtonClass, kDeviceClassSize) == 0)
      return true;
  }
  return false;
}

void waitForPresses(Fd socket, uint16_t family, Console& console, const std::atomic<bool>& ignored) {
  std::vector<unsigned char> buffer(8192);
  for (;;) {
    ssize_t got = readSome(socket.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == ENOBUFS) continue;  // events were dropped; later ones still count
      console.line("power button: " + errnoText());
      return;
    }
    size_t offset = 0;
    while (static_cast<size_t>(got) - offset >= NLMSG_HDRLEN) {
      nlmsghdr header;
      std::memcpy(&header, buffer.data() + offset, sizeof header);
      if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > static_cast<size_t>(got) - offset) break;
      if (isPowerButtonEvent(buffer.data() + offset, header.nlmsg_len, family)) {
        if (ignored) {
          console.line("power button: ignored");
        } else {
          console.line("power button: powering off");
          powerOff();
        }
      }
      offset += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
}

}  // namespace

void PowerButton::watch(Console& console) {
  Fd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC));
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  uint16_t family = 0;
  uint32_t group = 0;
  if (!socket.valid() || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !sendFamilyRequest(socket.get()) || !readFamilyAnswer(socket.get(), family, group) ||
      ::setsockopt(socket.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    console.line("no power button: " + errnoText());
    return;
  }
  std::thread(waitForPresses, std::move(socket), family, std::ref(console), std::cref(_ignored)).detach();
}

}  // namespace movik::agent
