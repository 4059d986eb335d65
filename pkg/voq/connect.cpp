/*
 * Registers an enrolled device and then makes and starts its AWS connection, as one run of six
 * jobs. The jobs hand their results on through locals that connect captures by reference, so each
 * depends on the ones before it. The job that reads the reply leaves the endpoint, device id and
 * file paths in member fields, from which awsConnect fills its settings record. Writes to the
 * connection state, the current connection and those fields go through lockStatus, while the
 * replaceable factory has a mutex of its own.
 */
#include "pkg/voq/connect.h"

#include <openssl/x509.h>

#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "connections/aws/dm_entry.h"
#include "internal/gofmt/gofmt.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/orvanta/certmgmt/secrets.h"
#include "internal/util/environment.h"
#include "internal/util/jobs.h"
#include "pkg/voq/cert.h"
#include "pkg/voq/cert/new_tls_config.h"
#include "pkg/voq/cert/pem.h"
#include "pkg/voq/cloud.h"
#include "pkg/voq/conf/conf.h"
#include "pkg/voq/conf/files.h"
#include "pkg/voq/environment.h"
#include "pkg/voq/logger.h"
#include "pkg/voq/registration.h"

namespace voq::pkg::voq {
namespace {

namespace aws = connections::aws;
namespace certmgmt = internal::orvanta::certmgmt;
namespace gofmt = internal::gofmt;
namespace jsonpath = internal::jsonpath;
using internal::task::Context;
using internal::task::ContextPtr;

constexpr const char* kRegisterPath = "/api/v1/register";
constexpr int kAwsPort = 8883;
constexpr int kKeepAliveSec = 60;

std::mutex g_factory_mutex;
AwsConnectionFactory g_factory = [](const aws::Connection& settings) -> CloudConnection { return aws::New(settings); };

void ReplaceFactory(AwsConnectionFactory factory) {
  std::lock_guard lock(g_factory_mutex);
  g_factory = std::move(factory);
}

std::string InFolder(const char* name) {
  return (std::filesystem::path(conf::CertFolderPath()) / name).string();
}

// Lets a unique_ptr own the parsed certificate, so that it is freed on each way out of the
// function.
struct X509Release {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// Saturates instead of letting a plain cast change the value: with a 32-bit int, 3000000000
// becomes 2147483647, while 7 stays 7.
int ClampToInt(std::int64_t value) {
  return static_cast<int>(
      std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

// Returns a copy, so the caller runs the factory after the mutex is released and a slow factory
// holds up nobody else.
AwsConnectionFactory CurrentAwsConnectionFactory() {
  std::lock_guard lock(g_factory_mutex);
  return g_factory;
}

// previous_ is read before the body installs the new factory. Scopes must nest and end in reverse
// order, or an outer factory would be put back while an inner scope still counts on its own.
ScopedAwsConnectionFactory::ScopedAwsConnectionFactory(AwsConnectionFactory factory)
    : previous_(CurrentAwsConnectionFactory()) {
  ReplaceFactory(std::move(factory));
}

ScopedAwsConnectionFactory::~ScopedAwsConnectionFactory() {
  ReplaceFactory(std::move(previous_));
}

ConnectChain::ConnectChain(Setting& record, connections::cloud::OnStatusChangeFunc onStatus)
    : record_(record), onStatus_(std::move(onStatus)) {}

Result<> ConnectChain::connect(const ContextPtr& ctx) {
  const internal::util::Entry log = Logger();
  // These locals are filled by one job and read by later ones. The lambdas hold references to
  // them, which is sound because jobs.Run finishes before connect returns.
  CloudTarget target;
  std::string url;
  std::string body;
  std::optional<cert::TLSConfig> tls;
  std::string reply;

  internal::util::Jobs jobs;
  jobs.Tasks = {
      {"reset connection state",
       [this]() -> Result<> {
         // Directly: the status stream and the status times are the service's to update.
         const auto guard = lockStatus();
         connectionStatus& status = record_.ConnStatus;
         // Cleared first, so that a run that fails later does not leave the project of an earlier
         // registration in the record.
         status.ProjectName.clear();
         status.ProjectID.clear();
         status.Status = "disconnect";
         status.Message.clear();
         return {};
       },
       {}},
      {"setup register parameters",
       [&]() -> Result<> {
         target = SelectCloudTarget(record_.Conn.JexTarget);
         // Every value but the two test clouds means production, which the record calls "prod".
         {
           const auto guard = lockStatus();
           record_.Conn.JexTarget = target.Name;
         }
         url = "https://" + target.RegisterHost + kRegisterPath;
         body = registerBody(record_.Certificates.CertificateInfo);
         log.Infof("register target: %s", target.Name);
         log.Infof("register device: %s", body);
         return {};
       },
       {}},
      {"check certificate",
       [&]() -> Result<> {
         // The pair is looked up by the ids in the record, not read from the certificate folder. A
         // failed lookup ends the chain before a request is sent.
         auto cert = certmgmt::GetCert(record_.Certificates.CaCertID);
         if (!cert) {
           log.Info("register need import device cert and key");
           return std::unexpected(cert.error());
         }
         auto key = certmgmt::GetKey(record_.Certificates.CaPkID);
         if (!key) {
           log.Info("register need import device cert and key");
           return std::unexpected(key.error());
         }
         // Needs the target chosen by the previous job: its CA chain is what the registration
         // service is checked against.
         auto config = cert::NewTLSConfig(target.CAChain, *cert, *key);
         if (!config) return std::unexpected(gofmt::Errorf("create tls config failed, err:%s", config.error()));
         tls = std::move(*config);
         return {};
       },
       {}},
      {"register",
       [&]() -> Result<> {
         // The request ends at whichever comes first, the cancelling of ctx or the bound. A null
         // ctx is replaced by the background context, which leaves just the bound.
         const auto bounded =
             Context::WithTimeout(ctx ? ctx : Context::Background(), CurrentCloudDefaults()->RegisterBound);
         // tls is dereferenced without a check because this job runs only after "check
         // certificate" has filled it.
         auto registered = registerDevice(bounded, record_, url, *tls, body);
         if (!registered) return std::unexpected(registered.error());
         reply = std::move(*registered);
         return {};
       },
       {}},
      {"setup target connection parameters", [&] { return setupTargetConnectionParameters(reply); }, {}},
      {"connect to target", [this] { return awsConnect(); }, {}},
  };
  jobs.Run(log, true);
  if (jobs.Err) return std::unexpected(*jobs.Err);
  return {};
}

// Takes effect step by step: the project is recorded before the pair is checked, and the files are
// written before the certificate is decoded. A failure therefore leaves the earlier steps in
// place, but host_, cn_ and the paths keep their former values.
Result<> ConnectChain::setupTargetConnectionParameters(const std::string& reply) {
  const internal::util::Entry log = Logger();
  const auto document = jsonpath::Parse(reply);
  const std::string endpoint = document.get("data.hostname").str();
  const std::string projectName = document.get("projectName").str();
  const std::string projectID = document.get("projectId").str();
  {
    const auto guard = lockStatus();
    record_.ConnStatus.ProjectName = projectName;
    record_.ConnStatus.ProjectID = projectID;
  }
  log.Info("projectName: " + projectName);
  log.Info("projectId: " + projectID);

  const std::string cert = document.get("registerCA.registerCert").str();
  const std::string key = document.get("registerCA.registerPK").str();
  if (cert.empty() || key.empty()) return Fail("get empty device cert/key content");
  const std::string certPath = InFolder(kDeviceCertFile);
  const std::string keyPath = InFolder(kDeviceKeyFile);
  if (auto written = conf::WriteFileAtomic(certPath, cert, conf::kFileMode); !written) {
    return std::unexpected(gofmt::Errorf("generate device cert file failed, err:%v", written.error()));
  }
  // The key gets its own, stricter file mode; the certificate is written with the general one.
  if (auto written = conf::WriteFileAtomic(keyPath, key, conf::kPrivateKeyFileMode); !written) {
    return std::unexpected(gofmt::Errorf("generate device cert file failed, err:%v", written.error()));
  }

  const auto block = cert::DecodePem(cert);
  if (!block) return Fail("decode device cert failed");
  // d2i_X509 advances the pointer it is given, so it gets this separate one. The bytes stay owned
  // by block.
  const auto* der = reinterpret_cast<const unsigned char*>(block->Bytes.data());
  const std::unique_ptr<X509, X509Release> parsed(d2i_X509(nullptr, &der, static_cast<long>(block->Bytes.size())));
  if (!parsed) return Fail("parse device cert failed, err:x509: malformed certificate");
  const std::string deviceID = subjectCommonName(parsed.get());

  (void)internal::util::SetEnv(kEnvProjectName, projectName);
  (void)internal::util::SetEnv(kEnvProjectID, projectID);
  (void)internal::util::SetEnv(kEnvDeviceSN, record_.Certificates.CertificateInfo.SerialNumber);

  // Set together under one guard as the last step, so a reader using the same lock never sees the
  // device id of a half-finished setup.
  const auto guard = lockStatus();
  host_ = endpoint;
  cn_ = deviceID;
  certPath_ = certPath;
  keyPath_ = keyPath;
  return {};
}

Result<> ConnectChain::awsConnect() {
  const internal::util::Entry log = Logger();
  // Stopped before its successor is made, because an MQTT broker drops the older of two sessions
  // with the same client id. A failed stop does not prevent the new attempt.
  if (cloud_) {
    if (auto stopped = cloud_->Stop(); !stopped)
      log.Error("cloud connection stop failed, err:" + stopped.error().message());
  }
  aws::Connection settings;
  settings.Host = host_;
  settings.Port = kAwsPort;
  settings.DeviceID = cn_;
  settings.RootCaPath = "";
  settings.CertPath = certPath_;
  settings.KeyPath = keyPath_;
  settings.TunnelPath = "";
  settings.RetrySec = ClampToInt(record_.Conn.RetryDelaySec);
  settings.KeepAlive = kKeepAliveSec;
  settings.SupportTwin = true;
  settings.SupportCommands = false;
  settings.ConnectionID = kConnectionID;
  settings.Origin = kServiceOrigin;
  settings.Category = kServiceCategory;
  settings.MsgCallbackCheck = false;
  settings.Shadows = {{"applications", {"applications", "application-voq-dashboard"}}};
  settings.EnableTunnel = false;

  CloudConnection made = CurrentAwsConnectionFactory()(settings);
  CloudConnection previous;
  {
    const auto guard = lockStatus();
    // Only the swap happens under the guard. After a null result cloud_ is empty, so the next call
    // has nothing to stop.
    previous = std::exchange(cloud_, std::move(made));
  }
  // Outside the guard: the end of a connection waits for its tasks, which may be reporting.
  previous.reset();
  if (!cloud_) return Fail("aws connection interface init failed");
  // Set before Start, which may report a status before it returns.
  cloud_->SetOnStatusChangeCallback(onStatus_);
  return cloud_->Start();
}

}  // namespace voq::pkg::voq
