#pragma once
// The platform's nel3 package: nothing of it runs in this program but its start-up step.

#include <string>

namespace voq::corvane::pkg::platform::nel3 {

// Takes the package's log entry and sets its default folder ("wqm" in "/var/orvanta/default").
void Init();
const std::string& DefaultFolderPath();

}  // namespace voq::corvane::pkg::platform::nel3
