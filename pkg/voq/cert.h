#pragma once
// Reading the enrolment certificate, and the time texts of the service's record.
#include <openssl/x509.h>

#include <chrono>
#include <ctime>
#include <string>

namespace voq::pkg::voq {

// The subject attribute that carries the device's personalInfo JSON.
inline constexpr const char* kPersonalInfoOID = "0.9.2342.19200300.100.1.53";

// "Mar  5, 2025 13:01:57": English month, day padded with a space to two characters, year and
// 24-hour time, no zone. The fields are used as given (no zone conversion).
[[nodiscard]] std::string timeText(const std::tm& time);
// A moment as a time text in the device's local time (the connection times).
[[nodiscard]] std::string localTimeText(std::chrono::system_clock::time_point time);

// The common name of a certificate's subject (the last one, when the name repeats it); empty when
// it has none.
[[nodiscard]] std::string subjectCommonName(const X509* certificate);

// The value of the last text attribute of the subject whose type is kPersonalInfoOID; empty when
// there is none.
[[nodiscard]] std::string getPersonalSignature(const X509* certificate);

}  // namespace voq::pkg::voq
