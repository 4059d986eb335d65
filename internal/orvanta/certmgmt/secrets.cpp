/*
 * Wraps the calls to the secrets service with a fixed origin and a background context, and turns
 * their outcomes into results and log lines. ImportCert drives the two name lookups: each text
 * that is not empty is first looked up by name, and the id found decides between an update and an
 * upload. Downloads and deletions work by id alone. Nothing is remembered between calls, so an
 * import asks for the service's lists anew.
 */
#include "internal/orvanta/certmgmt/secrets.h"

#include "corvane/pkg/orvanta/api/secrets.h"
#include "internal/gofmt/gofmt.h"
#include "internal/orvanta/certmgmt/logger.h"
#include "internal/task/context.h"

namespace voq::internal::orvanta::certmgmt {
namespace {

namespace api = ::voq::corvane::pkg::orvanta::api;
using ::voq::corvane::pkg::orvanta::OriginType;

constexpr OriginType kCore = OriginType::originCore;

task::ContextPtr Background() {
  return task::Context::Background();
}

}  // namespace

Result<std::string> GetCert(const std::string& id) {
  // "/secrets/certificates/" without an id is the service's list: never take it for a certificate.
  if (id.empty()) {
    Logger().Info(std::string("the cert in the sms does not exist ") + kEmptyCertID);
    return Fail(kEmptyCertID);
  }
  auto certificate = api::SecretsGetCertByID(Background(), kCore, id);
  if (!certificate) {
    const util::Entry log = Logger();
    log.Info("the cert in the sms does not exist " + certificate.error().message());
    // The client gives no text with a failed download.
    log.Debug("failed to download crt from sms, message: ");
    return std::unexpected(certificate.error());
  }
  return std::move(*certificate);
}

Result<std::string> GetKey(const std::string& id) {
  if (id.empty()) {
    Logger().Info(std::string("the key in the sms does not exist ") + kEmptyKeyID);
    return Fail(kEmptyKeyID);
  }
  auto key = api::SecretsGetKeyByID(Background(), kCore, id);
  // The answer for a key carries the body beside the error, so unlike in GetCert the service's
  // text can be logged when the download fails.
  if (key.error) {
    const util::Entry log = Logger();
    log.Info("the key in the sms does not exist " + key.error->message());
    log.Debug("failed to download key from sms, message: " + key.body);
    return std::unexpected(*key.error);
  }
  return std::move(key.body);
}

std::string queryKeyIdFromSMS(const std::string& name) {
  auto keys = api::SecretsGetAllKeys(Background(), kCore);
  // An unreadable list gives the same empty string as an unknown name, so ImportCert takes the
  // upload branch in both cases.
  if (!keys) {
    Logger().Info("failed to get keys from the sms, error: " + keys.error().message());
    return {};
  }
  for (const auto& key : *keys) {
    // The comparison is exact, including case, and the first of several equal names wins in the
    // order of the service's list.
    if (key.Name == name) return key.UUID;
  }
  return {};
}

std::string queryCrtIdFromSMS(const std::string& name) {
  auto certificates = api::SecretsGetAllCerts(Background(), kCore);
  if (!certificates) {
    Logger().Info("faileed to get certificates from the sms, error: " + certificates.error().message());
    return {};
  }
  // Device certificates and root CAs share this list, so ImportCert finds its CA here too, by
  // CaName.
  for (const auto& certificate : *certificates) {
    if (certificate.Name == name) return certificate.UUID;
  }
  return {};
}

ImportCertResult ImportCert(const ImportCertRequest& request) {
  const util::Entry log = Logger();
  ImportCertResult result;
  // Captures the result by reference, so the ids of the earlier steps travel back with the error.
  // The message fills the format's one %s: "disk full" becomes "put keys fail, error: disk full".
  auto failed = [&](const char* format, const Error& error) {
    result.error = gofmt::Errorf(format, error.message());
    return result;
  };

  if (!request.Key.empty()) {
    if (const std::string found = queryKeyIdFromSMS(request.KeyName); !found.empty()) {
      auto key = api::SecretsUpdateKeyByName(Background(), kCore, request.SourceName, request.DisplayName,
                                             request.KeyName, found, request.Key);
      if (!key) {
        // The id from the lookup goes back with the error, so the caller learns which entry the
        // update was meant for; a failed upload has no id to give.
        result.KeyID = found;
        return failed("put keys fail, error: %s", key.error());
      }
      result.KeyID = key->UUID;
    } else {
      log.Debug("import new private key to sms");
      auto key = api::SecretsUploadKeyByName(Background(), kCore, request.SourceName, request.DisplayName,
                                             request.KeyName, request.Key);
      if (!key) return failed("post keys fail, error: %s", key.error());
      result.KeyID = key->UUID;
    }
    log.Debug("new sms private key id: " + result.KeyID);
  }

  if (!request.Cert.empty()) {
    if (const std::string found = queryCrtIdFromSMS(request.CertName); !found.empty()) {
      // The false stores the entry as an ordinary certificate; the CA step below passes true at
      // the same place.
      auto certificate = api::SecretsUpdateCertByName(Background(), kCore, request.SourceName, request.DisplayName,
                                                      request.CertName, found, false, request.Cert);
      if (!certificate) {
        result.CertID = found;
        return failed("put cert fail, error: %s", certificate.error());
      }
      result.CertID = certificate->UUID;
    } else {
      log.Debug("import new cert to sms");
      auto certificate = api::SecretsUploadCertByName(Background(), kCore, request.SourceName, request.DisplayName,
                                                      request.CertName, false, request.Cert);
      if (!certificate) return failed("post cert fail, error: %s", certificate.error());
      result.CertID = certificate->UUID;
    }
    log.Debug("new sms cert id: " + result.CertID);
  }

  if (!request.Ca.empty()) {
    // The list is fetched a second time for the CA, so a full import makes six requests: one list
    // and one write for each of the three texts.
    if (const std::string found = queryCrtIdFromSMS(request.CaName); !found.empty()) {
      auto ca = api::SecretsUpdateCertByName(Background(), kCore, request.SourceName, request.DisplayName,
                                             request.CaName, found, true, request.Ca);
      if (!ca) {
        result.CaID = found;
        return failed("put ca fail, error: %s", ca.error());
      }
      result.CaID = ca->UUID;
    } else {
      log.Debug("import new rootca to sms");
      auto ca = api::SecretsUploadCertByName(Background(), kCore, request.SourceName, request.DisplayName,
                                             request.CaName, true, request.Ca);
      if (!ca) return failed("post ca fail, error: %s", ca.error());
      result.CaID = ca->UUID;
    }
    log.Debug("new sms ca id: " + result.CaID);
  }
  return result;
}

Result<> DeleteCertByID(const std::string& sourceName, const std::string& displayName, const std::string& id) {
  // The service's error goes back unchanged; unlike for the downloads, nothing is logged here.
  return api::SecretsDeleteCertByID(Background(), kCore, sourceName, displayName, id);
}

Result<> DeleteKeyByID(const std::string& sourceName, const std::string& displayName, const std::string& id) {
  return api::SecretsDeleteKeyByID(Background(), kCore, sourceName, displayName, id);
}

}  // namespace voq::internal::orvanta::certmgmt
