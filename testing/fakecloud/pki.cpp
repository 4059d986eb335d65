/*
 * Makes the fake cloud's key files in one folder: two roots that each sign a server certificate
 * for the same names, and separate CAs for enrolment and device certificates.
 */
#include "testing/fakecloud/pki.h"

namespace voq::testing::fakecloud {

std::vector<std::string> DefaultServerNames() {
  return {"DNS:localhost", "DNS:api.voq.example", "DNS:api.stage.voq.example", "DNS:api.develop.voq.example",
          "IP:127.0.0.1"};
}

CloudPKI MakeCloudPKI(const std::filesystem::path& folder, const std::vector<std::string>& names) {
  mosquitto::TestPKI pki(folder);
  CloudPKI files;
  files.root = pki.MakeCA("cloud-root");
  files.server = pki.IssueServer(files.root, "cloud-server", names);
  files.enrolment_ca = pki.MakeCA("enrolment-ca");
  files.device_ca = pki.MakeCA("device-ca");
  files.other_root = pki.MakeCA("other-root");
  // A client can refuse this one only by its issuer, since the names match.
  files.other_server = pki.IssueServer(files.other_root, "other-server", names);
  return files;
}

}  // namespace voq::testing::fakecloud
