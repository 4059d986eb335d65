// When the cloud no longer knows the device: the thing is deleted (110) or the device retired
// (118). And the busy flag of the HTTP API.
#include <filesystem>

#include "corvane/pkg/orvanta/defaults.h"
#include "corvane/pkg/orvanta/request.h"
#include "internal/orvanta/certmgmt/secrets.h"
#include "internal/util/settings.h"
#include "pkg/voq/conf/conf.h"
#include "pkg/voq/service.h"
#include "pkg/voq/service_defaults.h"

namespace voq::pkg::voq {

namespace certmgmt = internal::orvanta::certmgmt;
namespace orvanta = corvane::pkg::orvanta;
using internal::task::Context;

// Switches the connection off and, with purge, also removes the stored secrets, the certificate
// files and their traces in the record. It has to run as a side task: stopService waits for the
// reconnect task that found the deletion, and that task cannot wait for itself.
void Voq::deleteThing(bool purge) {
  // The pass that found out holds the service lock until it has recorded the failure.
  pause(CurrentServiceDefaults()->DeleteDelay);
  // StopVOQ takes the service lock itself, so this comes before the block that holds it.
  stopService();
  {
    std::lock_guard service(lock_);
    {
      std::lock_guard status(statusLock_);
      // Saved below with the rest, so that StartVOQ and a later start skip the connection.
      Conn.Enable = false;
    }
    if (purge) {
      // The ids come from the record, so the secrets are deleted before the record is reset. A
      // failure is only logged, and the clean-up goes on.
      if (!Certificates.CaCertID.empty() || !Certificates.CaPkID.empty()) {
        if (auto deleted = certmgmt::DeleteCertByID(kCertSourceName, kCertDisplayName, Certificates.CaCertID);
            !deleted) {
          log_.Debug("del certificate failed, reason:" + deleted.error().message());
        }
        if (auto deleted = certmgmt::DeleteKeyByID(kCertSourceName, kCertDisplayName, Certificates.CaPkID); !deleted) {
          log_.Debug("del key failed, reason:" + deleted.error().message());
        }
      }
      const std::filesystem::path folder = conf::CertFolderPath();
      for (const char* name :
           {kEnrollCertFile, kEnrollKeyFile, kDeviceCertFile, kDeviceKeyFile, kRegisterResponseFile}) {
        std::error_code ignored;
        // With the error code given, a missing file does not throw and the remaining names are
        // still tried.
        std::filesystem::remove(folder / name, ignored);
      }
      editRecord([](Setting& record) {
        record.ConnStatus = connectionStatus{};
        record.Certificates = certificate{};
      });
    }
    // save takes the status lock for its copy, so it is called with only the service lock held.
    save();
  }
  if (ovpn_) ovpn_->SetReady(true);
  if (auto reloaded = worker_.ReloadPluginsOfConnection(kConnectionID); !reloaded) {
    log_.Error(reloaded.error().message());
  }
  event(connectionStatus{});
  log_.Info("thing deleted");
}

void Voq::retireDevice(bool) {
  pause(CurrentServiceDefaults()->RetireDelay);
  // The connection is stopped first, so the reconnect loop has ended before the platform is asked
  // to decommission the device.
  stopService();
  // The platform's own bound, and the end of the service.
  const auto bound = Context::WithTimeout(life_, orvanta::CurrentDefaults()->request_bound);
  const auto reply = orvanta::Request(bound, orvanta::OriginType::originApp, internal::util::GetCloudSetting().APIToken,
                                      "PUT", "system/decommission", "");
  // A refusal or timeout is only logged; the request is not repeated here.
  if (reply.error) log_.Error("decommission device failed, error:" + reply.error->message());
}

bool Voq::tryBusy() {
  // Test and set are one atomic step, so of two callers at the same time only one gets true. That
  // one has to clear the flag again, with releaseBusy or setBusy(false).
  bool expected = false;
  return busy_.compare_exchange_strong(expected, true);
}

void Voq::releaseBusy() {
  busy_ = false;
}

// Raises the flag at once but lowers it only after BusyClearDelay, in a side task, so the caller
// does not wait. releaseBusy lowers it without the delay.
void Voq::setBusy(bool flag) {
  if (flag) {
    busy_ = true;
    return;
  }
  spawnSideTask("clear busy", [this] {
    // The pause ends early when the service's life is cancelled, so Stop, which joins the side
    // tasks, does not sit out the delay.
    pause(CurrentServiceDefaults()->BusyClearDelay);
    busy_ = false;
  });
}

}  // namespace voq::pkg::voq
