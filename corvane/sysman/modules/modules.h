#pragma once
// The platform's modules as its module list describes them. The device-management service decodes
// "system/modules" into these records.
#include <nlohmann/json.hpp>
#include <string>

#include "internal/errors/error.h"

namespace voq::corvane::sysman::modules {

struct ModuleProfile {
  std::string Name;
  std::string DisplayName;
  std::string Service;  // the module's system service
  std::string DebName;  // the module's software package
};

struct Module : ModuleProfile {
  std::string Version;
  std::string ErrorMessage;
  std::string Status;  // for example "running"
  // Times are kept in the text form the platform sent (RFC 3339).
  std::string StartedAt;
  std::string StoppedAt;

  // Asks the service manager whether the module's service runs: the failure of
  // `systemctl is-active <Service>` (a non-zero exit, or no such program), otherwise nothing.
  [[nodiscard]] Result<> IsActive() const;
};

void to_json(nlohmann::ordered_json& out, const Module& module);
void from_json(const nlohmann::json& in, Module& module);

// The package's start-up step (the modules folder and its log entry).
void Init();
// "modules" in "/var/orvanta/services", once Init ran.
const std::string& ModulesFolderPath();

}  // namespace voq::corvane::sysman::modules
