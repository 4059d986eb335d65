#include "pkg/voq/cert.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/voq/conf.h"
#include "pkg/voq/test_fixture.h"
#include "testing/fakecloud/certificate_issuer.h"

namespace voq::pkg::voq {
namespace {

using testing::fakecloud::CertificateSpec;
using testing::fakecloud::IssueCertificate;
using testing::fakecloud::SubjectAttribute;

std::chrono::system_clock::time_point Utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return std::chrono::system_clock::from_time_t(::timegm(&fields));
}

TEST(TimeText, MonthDayPaddedWithABlankYearAndTime) {
  const struct {
    int year, month, day, hour, minute, second;
    const char* text;
  } cases[] = {
      {2025, 3, 5, 13, 1, 57, "Mar  5, 2025 13:01:57"},
      {2026, 12, 25, 0, 0, 0, "Dec 25, 2026 00:00:00"},
      {999, 1, 1, 9, 5, 7, "Jan  1, 0999 09:05:07"},
  };
  for (const auto& c : cases) {
    std::tm fields{};
    fields.tm_year = c.year - 1900;
    fields.tm_mon = c.month - 1;
    fields.tm_mday = c.day;
    fields.tm_hour = c.hour;
    fields.tm_min = c.minute;
    fields.tm_sec = c.second;
    EXPECT_EQ(timeText(fields), c.text);
  }
}

class CheckTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    auto ca = IssueCertificate({.subject = {{"CN", "VOQ Enrollment CA"}, {"O", "VOQ"}},
                                .not_before = Utc(2024, 1, 1, 0, 0, 0),
                                .not_after = Utc(2034, 1, 1, 0, 0, 0),
                                .is_ca = true});
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = *ca;
  }

  // The record after check() over a certificate text stored in the secrets service; the
  // certificate information starts out filled with "old" values.
  certificate Checked(const std::string& text, Result<>* outcome = nullptr) {
    certificate record;
    record.CaCertID = sms().add_certificate("enroll.crt", text).uuid;
    record.CertificateInfo = {"old-id", "old", "old", "old", "old", "old", "old", "old"};
    Result<> result = record.check();
    if (outcome != nullptr) *outcome = result;
    return record;
  }

  std::string Issue(std::vector<SubjectAttribute> subject) {
    auto issued = IssueCertificate({.subject = std::move(subject),
                                    .not_before = Utc(2025, 3, 5, 13, 1, 57),
                                    .not_after = Utc(2026, 12, 25, 8, 0, 0),
                                    .ca_cert_pem = ca_.cert_pem,
                                    .ca_key_pem = ca_.key_pem});
    EXPECT_TRUE(issued) << issued.error().message();
    return issued ? issued->cert_pem : "";
  }

  testing::fakecloud::IssuedCertificate ca_;
};

TEST_F(CheckTest, FillsTheInformationFromTheEnrolmentCertificate) {
  const certificate record =
      Checked(Issue({{"CN", "dev-9"},
                     {"O", "Acme"},
                     {"O", "Second Org"},
                     {kPersonalInfoOID, R"({"model_name":"OVX-1200","mac":"0090E80A1B2C","serial_number":"SN9"})"}}));
  const certificateInfo& info = record.CertificateInfo;
  EXPECT_EQ(info.deviceID, "dev-9");
  EXPECT_EQ(info.Org, "Acme");
  EXPECT_EQ(info.IssuerCN, "VOQ Enrollment CA");
  EXPECT_EQ(info.NotBefore, "Mar  5, 2025 13:01:57");
  EXPECT_EQ(info.NotAfter, "Dec 25, 2026 08:00:00");
  EXPECT_EQ(info.ModelName, "OVX-1200");
  EXPECT_EQ(info.MacAddress, "0090E80A1B2C");
  EXPECT_EQ(info.SerialNumber, "SN9");
}

TEST_F(CheckTest, PersonalInfoAttributes) {
  const struct {
    const char* name;
    std::vector<SubjectAttribute> extra;
    std::array<const char*, 3> expected;  // model name, MAC address, serial number
  } cases[] = {
      {"the second of two wins",
       {{kPersonalInfoOID, R"({"model_name":"first","mac":"1","serial_number":"1"})"},
        {kPersonalInfoOID, R"({"model_name":"second","mac":"2"})"}},
       {"second", "2", ""}},
      {"none keeps the fields", {}, {"old", "old", "old"}},
      {"text that is not JSON decodes to nothing", {{kPersonalInfoOID, "not json"}}, {"", "", ""}},
      {"members of another type stay empty",
       {{kPersonalInfoOID, R"({"model_name":5,"mac":"M","serial_number":null})"}},
       {"", "M", ""}},
  };
  for (const auto& c : cases) {
    std::vector<SubjectAttribute> subject = {{"CN", "dev"}};
    subject.insert(subject.end(), c.extra.begin(), c.extra.end());
    const certificateInfo info = Checked(Issue(subject)).CertificateInfo;
    EXPECT_EQ(info.ModelName, c.expected[0]) << c.name;
    EXPECT_EQ(info.MacAddress, c.expected[1]) << c.name;
    EXPECT_EQ(info.SerialNumber, c.expected[2]) << c.name;
    EXPECT_EQ(info.deviceID, "dev") << c.name;
    EXPECT_EQ(info.Org, "") << c.name << ": a subject without an organisation";
  }
}

TEST_F(CheckTest, TextWithoutACertificateChangesNothing) {
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"no PEM block", "just text", "decode enroll cert failed"},
      {"a block that is no certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "parse enroll cert failed"},
  };
  for (const auto& c : cases) {
    Result<> outcome;
    const certificate record = Checked(c.text, &outcome);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_TRUE(outcome.error().message().starts_with(c.error)) << c.name << ": " << outcome.error().message();
    EXPECT_EQ(record.CertificateInfo.deviceID, "old-id") << c.name;
    EXPECT_EQ(record.CertificateInfo.NotBefore, "old") << c.name;
  }

  certificate missing;
  missing.CaCertID = "no-such-entry";
  missing.CertificateInfo.Org = "kept";
  EXPECT_FALSE(missing.check());
  EXPECT_EQ(missing.CertificateInfo.Org, "kept");
}

}  // namespace
}  // namespace voq::pkg::voq
