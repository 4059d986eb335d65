#pragma once
// The process environment that the service fills once the device has registered: the project and
// the device's serial number, which the jq programs of the built-in message groups read.
//
// Header only: the program's start-up defines the names before it links anything of the service.
#include <cstdlib>
#include <initializer_list>

#include "internal/util/environment.h"

namespace voq::pkg::voq {

inline constexpr const char* kEnvProjectName = "VOQ_PROJECT_NAME";
inline constexpr const char* kEnvProjectID = "VOQ_PROJECT_ID";
inline constexpr const char* kEnvDeviceSN = "VOQ_DEVICE_SN";

// Defines the three names, empty, unless the process inherited them, and makes them the variables
// that the jq programs see. Call at the top of main, before any thread starts: a later SetEnv then
// replaces a value in place instead of growing the environment table, which libcurl and OpenSSL
// read without our lock.
inline void DefineEnvironment() {
  for (const char* name : {kEnvProjectName, kEnvProjectID, kEnvDeviceSN}) {
    if (std::getenv(name) == nullptr) (void)internal::util::SetEnv(name, "");
    internal::util::ShareWithPrograms(name);
  }
}

}  // namespace voq::pkg::voq
