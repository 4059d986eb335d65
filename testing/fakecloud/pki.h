#pragma once
// The test PKI of the fake cloud, made with the openssl command: a root that clients are told to
// trust, a server certificate for the cloud's host names signed by it, the enrolment CA that signs
// the devices' enrolment certificates, and a second root with a server certificate for the same
// names that no client trusts.
#include <filesystem>
#include <string>
#include <vector>

#include "testing/mosquitto/pki.h"

namespace voq::testing::fakecloud {

using KeyFiles = ::voq::testing::mosquitto::KeyFiles;

// The names the agent's built-in cloud hosts use, plus loopback.
std::vector<std::string> DefaultServerNames();

struct CloudPKI {
  KeyFiles root;
  KeyFiles server;        // signed by root
  KeyFiles enrolment_ca;  // signs enrolment certificates
  KeyFiles device_ca;     // signs the device certificates of the registration
  KeyFiles other_root;    // trusted by nobody
  KeyFiles other_server;  // the same names, signed by other_root
};

// Writes the files into folder, which must exist. `names` are subject alternative names such as
// "DNS:api.voq.example" or "IP:127.0.0.1". Throws when openssl fails.
CloudPKI MakeCloudPKI(const std::filesystem::path& folder,
                      const std::vector<std::string>& names = DefaultServerNames());

}  // namespace voq::testing::fakecloud
