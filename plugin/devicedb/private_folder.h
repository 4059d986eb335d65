#pragma once
// The twin plugin's download folder is one of the shared private folders for temporary files; the
// plugin keeps knowing the helpers by these names.
#include "corvane/pkg/share/utils/private_folder.h"

namespace voq::plugin::devicedb {

using corvane::pkg::share::utils::CheckPrivateFolder;
using corvane::pkg::share::utils::IsPlainFileName;
using corvane::pkg::share::utils::MakeFreshPrivateFolder;
using corvane::pkg::share::utils::PreparePrivateFolder;

}  // namespace voq::plugin::devicedb
