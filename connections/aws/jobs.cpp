// The job side of the AWS IoT connection: a job's command runs through the worker's command
// dispatch and its reply goes back as a job execution update.
#include "connections/aws/dm_entry.h"
#include "connections/aws/job_update.h"
#include "connections/aws/json_encode.h"
#include "internal/gofmt/gofmt.h"
#include "internal/jsonpath/jsonpath.h"

namespace voq::connections::aws {

using internal::gofmt::Sprintf;

namespace {

constexpr const char* kJobExecutionUpdate =
    "{\n"
    "\t\t\"status\": \"SUCCEEDED\",\n"
    "\t\t\"statusDetails\": {},\n"
    "\t\t\"expectedVersion\": 0,\n"
    "\t\t\"executionNumber\": 0,\n"
    "\t\t\"includeJobExecutionState\": false,\n"
    "\t\t\"includeJobDocument\": false,\n"
    "\t\t\"stepTimeoutInMinutes\": 1\n"
    "\t}";

}  // namespace

std::string JobExecutionUpdate(std::string_view reply, std::int64_t execution_number, std::int64_t version_number) {
  std::string update = kJobExecutionUpdate;
  auto details = ReencodeJSON(reply);
  const std::string value = details ? *details : "null";
  // The template is valid JSON and the values are well formed: these edits cannot fail.
  if (auto edited = internal::jsonpath::Set(update, "statusDetails", value)) update = std::move(*edited);
  if (auto edited = internal::jsonpath::Set(update, "executionNumber", execution_number)) update = std::move(*edited);
  if (auto edited = internal::jsonpath::Set(update, "expectedVersion", version_number)) update = std::move(*edited);
  return update;
}

bool ValidJobID(std::string_view id) {
  return !id.empty() && id.find_first_of(std::string_view("/+#\0", 4)) == std::string_view::npos;
}

void DmEntry::jobCallback(mqtt::Client& client, const mqtt::Message& message) {
  const auto payload = internal::jsonpath::Parse(message.Payload);
  const auto execution = payload.get("execution");
  if (!execution.exists) {
    // Answers on the update topics, and a "$next" answer when nothing is pending.
    log_.Debug("[command callback]" + message.Topic + message.Payload);
    return;
  }
  const std::string job_id = execution.get("jobId").str();
  const std::string name = execution.get("jobDocument.name").str();
  const std::string command_payload = execution.get("jobDocument.payload").str();
  const std::int64_t execution_number = execution.get("executionNumber").int_value();
  const std::int64_t version_number = execution.get("versionNumber").int_value();
  // The job id becomes a level of the update's topic: one that would name another topic, or none,
  // is refused before its command runs.
  if (!ValidJobID(job_id)) {
    log_.Errorf("[command callback] invalid job id:%q, job skipped", job_id);
    return;
  }

  // The worker answers within 60 s; later cloud messages wait behind this one meanwhile.
  const auto response = callbacks_->OnCommandCallback(name, command_payload);
  const std::string update = JobExecutionUpdate(response.text, execution_number, version_number);
  const std::string topic = Sprintf("$aws/things/%s/jobs/%s/update", deviceID(), job_id);
  log_.Debug("[command callback] response:" + topic + update);
  if (auto sent = publish(client, topic, update); !sent) {
    log_.Error("exec command failed, message:" + sent.error().message());
  }
}

}  // namespace voq::connections::aws
