/*
 * Holds a log entry and a default folder path in file-level variables that Init fills; until then
 * DefaultFolderPath gives an empty string.
 */
#include "corvane/pkg/platform/nel3/nel3.h"

#include <optional>

#include "corvane/pkg/orvanta/logger.h"

namespace voq::corvane::pkg::platform::nel3 {
namespace {

std::string default_folder_path;
std::optional<orvanta::Entry> log_entry;

}  // namespace

void Init() {
  log_entry = orvanta::Logger().WithField("origin", "nel3");
  default_folder_path = "/var/orvanta/default/wqm";
}

const std::string& DefaultFolderPath() { return default_folder_path; }

}  // namespace voq::corvane::pkg::platform::nel3
