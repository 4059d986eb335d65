#pragma once
// The job execution update that carries a command's reply back to AWS IoT Jobs.
#include <cstdint>
#include <string>
#include <string_view>

namespace voq::connections::aws {

// The update document: the template's lines with "statusDetails" replaced by the reply object
// (null when the reply is no JSON), "executionNumber" and "expectedVersion" by the numbers. The
// status is "SUCCEEDED" whatever the command answered: the outcome travels in the details.
std::string JobExecutionUpdate(std::string_view reply, std::int64_t execution_number, std::int64_t version_number);

// A job id that can stand as one topic level: not empty, and no "/", "+", "#" or NUL.
bool ValidJobID(std::string_view id);

}  // namespace voq::connections::aws
