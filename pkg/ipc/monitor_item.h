#pragma once
// The items of a monitor report, as plugins and connections fill them for the console monitor:
// a name, the type of its value and what the value means.
#include <cstdint>
#include <string>

#include "pkg/ipc/msg.h"

namespace voq::pkg::ipc {

[[nodiscard]] inline MonitorItem NewMonitorItem(const std::string& name, const std::string& type,
                                                const std::string& description) {
  MonitorItem item;
  item.set_name(name);
  item.set_type(type);
  item.set_description(description);
  return item;
}

[[nodiscard]] inline MonitorItem IntMonitorItem(const std::string& name, const std::string& description,
                                                std::int64_t value) {
  auto item = NewMonitorItem(name, "integerValue", description);
  item.set_intdata(value);
  return item;
}

[[nodiscard]] inline MonitorItem TextMonitorItem(const std::string& name, const std::string& type,
                                                 const std::string& description, const std::string& value) {
  auto item = NewMonitorItem(name, type, description);
  item.set_stringdata(value);
  return item;
}

}  // namespace voq::pkg::ipc
