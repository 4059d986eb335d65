/*
 * Sends the registration request to the cloud and turns the answer into the reply's body or an
 * error. registerBody builds the JSON text; registerDevice posts it, keeps the raw answer in the
 * certificate folder, and tests the code inside the "error" object before the HTTP status. Code
 * 105 leads to renewEnrollment, which replaces the enrolment files and reloads them into the
 * record, and which returns an error even when it succeeds.
 */
#include "pkg/voq/registration.h"

#include <filesystem>

#include "internal/gofmt/gofmt.h"
#include "internal/httpclient/client.h"
#include "internal/jsonpath/jsonpath.h"
#include "pkg/voq/cert/key_pair.h"
#include "pkg/voq/conf/conf.h"
#include "pkg/voq/conf/files.h"
#include "pkg/voq/connect.h"
#include "pkg/voq/logger.h"

namespace voq::pkg::voq {
namespace {

namespace gofmt = internal::gofmt;
namespace jsonpath = internal::jsonpath;
namespace http = internal::httpclient;
using internal::task::ContextPtr;

constexpr int kCodeRenew = 105;
constexpr int kCodeDeleted = 110;
constexpr int kCodeRetired = 118;

std::string InFolder(const char* name) {
  return (std::filesystem::path(conf::CertFolderPath()) / name).string();
}

// A URL that no request can carry (the hosts come from the built-in defaults, so this means a
// broken build rather than a broken network).
bool Unusable(const std::string& url) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and would count
  // as control characters.
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return true;
  }
  return false;
}

// Code 105: the cloud hands out a new enrolment pair. It replaces the old one only when both parts
// are there and belong together; an empty or broken answer would otherwise erase the enrolment.
Error renewEnrollment(Setting& record, const std::string& reply) {
  const internal::util::Entry log = Logger();
  log.Info("jex service response: Renewing certificate");
  const std::string cert = jsonpath::Get(reply, "newEnrollCA.enrollCert").str();
  const std::string key = jsonpath::Get(reply, "newEnrollCA.enrollPK").str();
  if (auto pair = cert::X509KeyPair(cert, key); !pair) {
    return gofmt::Errorf("generate device cert file failed, err:%v", pair.error());
  }
  if (auto written = conf::WriteFileAtomic(InFolder(kEnrollCertFile), cert, conf::kFileMode); !written) {
    return gofmt::Errorf("generate device cert file failed, err:%v", written.error());
  }
  if (auto written = conf::WriteFileAtomic(InFolder(kEnrollKeyFile), key, conf::kPrivateKeyFileMode); !written) {
    return gofmt::Errorf("generate device cert file failed, err:%v", written.error());
  }
  log.Info("reload certificates");
  (void)record.Certificates.loadEnrollCerts();
  (void)record.Certificates.check();
  (void)saveConf(record);
  // Success ends in an error too: this answer renews the enrolment and is not passed on as the
  // body of a registration.
  return Error(kRenewingCertificate);
}

}  // namespace

std::string registerBody(const certificateInfo& info) {
  // The text is joined by hand to fix the order of the keys. JSONQuote escapes the values, so a
  // quote or backslash in a certificate's details cannot break the body.
  return "{\"mac\":" + gofmt::JSONQuote(info.MacAddress) + ",\"serialNumber\":" + gofmt::JSONQuote(info.SerialNumber) +
         ",\"modelName\":" + gofmt::JSONQuote(info.ModelName) + "}";
}

Result<std::string> registerDevice(const ContextPtr& ctx, Setting& record, const std::string& url,
                                   const cert::TLSConfig& tls, const std::string& body) {
  const internal::util::Entry log = Logger();
  if (Unusable(url)) return Fail("create register request failed");
  auto answer = http::Do({
      .method = "POST",
      .url = url,
      .headers = {{"Content-Type", "application/json"}},
      .body = body,
      .keep_alive = false,
      .tls = {.configure_context = [&tls](void* ssl_context) -> Result<> {
        // tls is captured by reference, so this function must not run after registerDevice has
        // returned.
        return tls.ConfigureContext(static_cast<SSL_CTX*>(ssl_context));
      }},
      .context = ctx,
  });
  if (!answer) return std::unexpected(gofmt::Errorf("perform register request failed, err:%s", answer.error()));
  const int status = answer->status;
  // The headers came but the body broke off: the status is known and goes into the text, and the
  // partial body is neither stored nor parsed.
  if (answer->body_error) {
    return std::unexpected(gofmt::Errorf("read response failed, code:%d, err:%s", status, *answer->body_error));
  }
  const std::string& reply = answer->body;

  // The answer holds the device's private key: readable by the agent alone.
  if (auto kept = conf::WriteFileAtomic(InFolder(kRegisterResponseFile), reply, conf::kPrivateKeyFileMode); !kept) {
    // The file is only a record. When it cannot be written, the registration goes on with the
    // reply in memory.
    log.Errorf("generate register record file failed, err:%v", kept.error());
  }

  const auto error = jsonpath::Get(reply, "error");
  const std::int64_t code = error.get("code").int_value();
  const std::string message = error.get("message").str();
  // The service code wins over the status: 105 in an answer with status 200 is still a renewal,
  // and 110 with status 404 is reported as a deleted device, not with the general text below.
  switch (code) {
    case kCodeRenew:
      return std::unexpected(renewEnrollment(record, reply));
    case kCodeDeleted:
      log.Error(kDeviceDeleted);
      // The text has to stay exactly this: reconnectTask in service.cpp compares the message with
      // kDeviceDeleted and kDeviceRetired to start deleteThing or retireDevice. With a prefix
      // added it would be an ordinary failure that is tried again.
      return Fail(kDeviceDeleted);
    case kCodeRetired:
      log.Error(kDeviceRetired);
      return Fail(kDeviceRetired);
    default:
      break;
  }
  // A code outside the three cases does not matter here when the status is 2xx. reply refers into
  // the local answer, so the return copies it.
  if (status >= 200 && status <= 299) return reply;
  return std::unexpected(gofmt::Errorf("failed, http:{code:%d, payload:%s, err:%v}; jex service:{code:%d, message:%s}",
                                       status, reply, nullptr, code, message));
}

}  // namespace voq::pkg::voq
