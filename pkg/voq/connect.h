#pragma once
// The connect chain: an enrolled device registers with the cloud's registration service over
// mutual TLS (presenting its enrolment certificate) and receives its AWS endpoint, project and
// device certificate; then a new AWS IoT connection is made with those and started.
//
// The service object owns one chain beside its record and runs it from its reconnect task while
// it holds the service lock, until the chain succeeds once; afterwards it reconnects the
// connection the chain made. Nothing here takes a lock of its own.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "connections/aws/connection.h"
#include "connections/cloud/connection.h"
#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "pkg/voq/conf.h"

namespace voq::pkg::voq {

// The service's one cloud connection, and how it presents itself to the worker.
inline constexpr const char* kConnectionID = "voq-1";
inline constexpr const char* kServiceOrigin = "VOQ App";
inline constexpr const char* kServiceCategory = "voq";

// Files of the certificate folder that the registration writes.
inline constexpr const char* kDeviceCertFile = "voq_device.crt";
inline constexpr const char* kDeviceKeyFile = "voq_device.key";
inline constexpr const char* kRegisterResponseFile = "voq_register_response.json";

// The failures of the registration that the service acts on, compared whole.
inline constexpr const char* kDeviceDeleted = "Device is already deleted(code:110)";
inline constexpr const char* kDeviceRetired = "Device is already retired(code:118)";
inline constexpr const char* kRenewingCertificate = "Renewing certificate";

using CloudConnection = std::shared_ptr<connections::cloud::Connection>;

// Makes the cloud connection from its settings record: the AWS IoT connection's constructor in
// production. A null result means none could be made.
using AwsConnectionFactory = std::function<CloudConnection(const connections::aws::Connection& settings)>;

[[nodiscard]] AwsConnectionFactory CurrentAwsConnectionFactory();

// Replaces the factory for a scope (a test) and puts the previous one back afterwards.
class ScopedAwsConnectionFactory {
 public:
  explicit ScopedAwsConnectionFactory(AwsConnectionFactory factory);
  ~ScopedAwsConnectionFactory();
  ScopedAwsConnectionFactory(const ScopedAwsConnectionFactory&) = delete;
  ScopedAwsConnectionFactory& operator=(const ScopedAwsConnectionFactory&) = delete;

 private:
  AwsConnectionFactory previous_;
};

class ConnectChain {
 public:
  // record: the service's record, read and filled by the chain; it outlives the chain.
  // onStatus: the service's status callback, given to every connection the chain makes.
  ConnectChain(Setting& record, connections::cloud::OnStatusChangeFunc onStatus);

  // The six jobs "reset connection state", "setup register parameters", "check certificate",
  // "register", "setup target connection parameters" and "connect to target", stopping at the
  // first failure, whose error it returns unchanged. The registration request ends with ctx and
  // after the cloud defaults' RegisterBound.
  Result<> connect(const internal::task::ContextPtr& ctx);

  // The last job: stops the previous connection (a failure is logged), makes a new one through
  // the factory from host, cn and the device files, gives it the status callback and starts it.
  // The connection stays the current one also when its start fails.
  Result<> awsConnect();

  // The current connection; none before the first awsConnect. The service stops and drops it.
  [[nodiscard]] CloudConnection& cloud() { return cloud_; }
  // What the last successful registration gave: the AWS endpoint, the device id (the device
  // certificate's common name) and the full paths of the device certificate and key.
  [[nodiscard]] const std::string& host() const { return host_; }
  [[nodiscard]] const std::string& cn() const { return cn_; }
  [[nodiscard]] const std::string& certPath() const { return certPath_; }
  [[nodiscard]] const std::string& keyPath() const { return keyPath_; }

  // The service reads the connection state, the current connection and the device id from the
  // connection's own task while the chain runs. With a guard given, the chain writes those under
  // it; the service then reads them under the same lock. Give it before the first run.
  void guardStatusWith(std::mutex& guard) { statusGuard_ = &guard; }

 private:
  // Holds the guard when one was given.
  [[nodiscard]] std::unique_lock<std::mutex> lockStatus() const {
    return statusGuard_ != nullptr ? std::unique_lock(*statusGuard_) : std::unique_lock<std::mutex>();
  }

  Result<> setupTargetConnectionParameters(const std::string& reply);

  Setting& record_;
  connections::cloud::OnStatusChangeFunc onStatus_;
  CloudConnection cloud_;
  std::string host_;
  std::string cn_;
  std::string certPath_;
  std::string keyPath_;
  std::mutex* statusGuard_ = nullptr;
};

}  // namespace voq::pkg::voq
