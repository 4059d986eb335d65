/*
 * Turns command replies, status codes and shadow documents into the texts that the connection core
 * passes on. The calls change no state: CmdResponse alone reads a member, the size limit given at
 * construction.
 */
#include "connections/aws/provider.h"

#include "internal/gofmt/gofmt.h"
#include "internal/jsonpath/jsonpath.h"

namespace voq::connections::aws {

using internal::gofmt::Sprintf;

std::string provider::CmdResponse(const std::string& reply, std::int64_t code) {
  std::string object = "{\"data\":" + internal::gofmt::JSONQuote(reply) + "}";
  // The limit applies to the finished object, wrapper and escapes included: the reply ok makes
  // {"data":"ok"}, which counts as 13 bytes.
  if (object.size() <= replyMax_) return object;
  const std::string too_long = Sprintf("{ \"statusCode\": %d, \"message\": \"response length is too long\" }", code);
  return "{\"data\":" + internal::gofmt::JSONQuote(too_long) + "}";
}

std::string provider::ConnectionStateStr(int status, int reason) {
  return Sprintf("%d,%d", status, reason);
}

std::string provider::GetPartialDesired(const std::string& document) {
  return internal::jsonpath::Get(document, "state").str();
}

std::string provider::MessageErrStr(int code) {
  return Sprintf("%d", code);
}

std::string provider::ReportedFilter(const std::string& document) {
  const auto parsed = internal::jsonpath::Parse(document);
  if (parsed.get("dbOnchangeType").exists) return parsed.get("data").str();
  return document;
}

}  // namespace voq::connections::aws
