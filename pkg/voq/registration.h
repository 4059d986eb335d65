#pragma once
// The registration request of the connect chain and what the cloud's answer means: the device
// certificate on success, a renewed enrolment pair (code 105), a deleted (110) or retired (118)
// device, or a refusal.
#include <string>

#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "pkg/voq/cert/tls_config.h"
#include "pkg/voq/conf.h"

namespace voq::pkg::voq {

// The request body: {"mac","serialNumber","modelName"} from the enrolment certificate's details,
// all JSON strings, in that order.
[[nodiscard]] std::string registerBody(const certificateInfo& info);

// POSTs the body to url with the client configuration (trusted roots and the enrolment pair),
// without keep-alive, bounded by ctx. The answer is kept in "voq_register_response.json". The
// service code is tested before the HTTP status: 105 stores the renewed enrolment pair (files,
// secrets service, record) and fails with "Renewing certificate"; 110 and 118 fail with their
// texts; otherwise a status from 200 to 299 gives the answer's body.
Result<std::string> registerDevice(const internal::task::ContextPtr& ctx, Setting& record, const std::string& url,
                                   const cert::TLSConfig& tls, const std::string& body);

}  // namespace voq::pkg::voq
