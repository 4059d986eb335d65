/*
 * Runs loadConf, saveConf and checkConfCerts against a real folder and a fake secrets service. A
 * test typically stores a voq.json and perhaps PEM files or service entries, loads the record,
 * then checks the returned record, the file left on disk and the log. The cases follow the
 * branches of the load: broken file, value out of range, entry present, entry vanished, names
 * missing, text empty and service failing.
 */
#include "pkg/voq/conf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>

#include "pkg/voq/cert.h"
#include "pkg/voq/test_fixture.h"
#include "testing/fakecloud/certificate_issuer.h"

namespace voq::pkg::voq {
namespace {

using testing::fakecloud::IssueCertificate;
using testing::fakecloud::IssuedCertificate;

// Compared as exact text, so it also fixes the key order and the compact form. A key added to
// ToJSON must be added here.
const char* const kDefaultCompact =
    R"({"ready":false,"connection":{"enable":false,"retryDelaySec":10,"jexTarget":"prod"},)"
    R"("certificates":{"caCertFile":"","caCertID":"","caPkFile":"","caPkID":"","certificateInfo":)"
    R"({"organization":"","issuerCN":"","notBefore":"","notAfter":"","modelName":"","macAddress":"",)"
    R"("serialNumber":""}},"connectionStatus":{"projectName":"","projectID":"","status":"","message":"",)"
    R"("lastConnectedTime":"","lastConnectTime":"","lastDisconnectTime":"","statuslastUpdateTime":""}})";

// Issues a certificate valid from an hour ago until a day ahead, whose subject carries the device
// id and the JSON object with model, address and serial number.
IssuedCertificate Enrolment(const std::string& device_id) {
  const auto now = std::chrono::system_clock::now();
  auto issued = IssueCertificate(
      {.subject = {{"CN", device_id},
                   {"O", "Acme"},
                   {kPersonalInfoOID, R"({"model_name":"OVX-1200","mac":"0090E80A1B2C","serial_number":"SN1"})"}},
       .not_before = now - std::chrono::hours(1),
       .not_after = now + std::chrono::hours(24)});
  // The ASSERT macros return without a value and so cannot be used in a function that returns one.
  // The test goes on with an empty pair after a failure.
  EXPECT_TRUE(issued) << issued.error().message();
  return issued.value_or(IssuedCertificate{});
}

// A stored record of an enrolled device, with its live state as a running agent leaves it.
Setting Enrolled(const std::string& cert_id, const std::string& key_id) {
  Setting setting = DefaultSetting();
  setting.Conn.Enable = true;
  setting.Certificates.CaCertFile = "enroll.crt";
  setting.Certificates.CaCertID = cert_id;
  setting.Certificates.CaPkFile = "enroll.key";
  setting.Certificates.CaPkID = key_id;
  // Filled by position in the field order of connectionStatus, so a field inserted there shifts
  // these values.
  setting.ConnStatus = {"Plant", "p-1", "connected", "", "Mar  5, 2025 13:01:57", "Mar  5, 2025 13:01:50", "", "x"};
  return setting;
}

class ConfTest : public ServiceTest {};

TEST_F(ConfTest, MissingOrBrokenFileGivesTheDefaultRecordWrittenCompact) {
  const struct {
    const char* name;
    std::optional<std::string> file;
  } cases[] = {
      {"missing", std::nullopt},
      {"not JSON", "{\"ready\": tru"},
      {"a member of the wrong type", R"({"connection":{"enable":"yes"}})"},
      {"a number where an integer belongs", R"({"connection":{"retryDelaySec":1.5}})"},
      {"not an object", "[]"},
  };
  for (const auto& c : cases) {
    // The previous case left a repaired file behind, which would otherwise hide the "missing"
    // case.
    std::filesystem::remove(InFolder("voq.json"));
    if (c.file) WriteInFolder("voq.json", *c.file);
    const Setting setting = loadConf();
    EXPECT_EQ(EncodeSetting(setting, -1), kDefaultCompact) << c.name;
    // The compact form shows that the repair wrote the file and that no later step saved it again,
    // since saveConf indents.
    EXPECT_EQ(ReadInFolder("voq.json"), kDefaultCompact) << c.name;
    EXPECT_EQ(std::filesystem::status(InFolder("voq.json")).permissions(), std::filesystem::perms(0644)) << c.name;
  }
  // A device that was never enrolled has no ids: nothing is asked of the secrets service.
  EXPECT_TRUE(sms().requests().empty());
}

TEST_F(ConfTest, FreshRecordKeepsWhatTheFileLeavesOut) {
  // A null delay, an absent switch and an unknown member in one record: the first two stay zero
  // and the third is ignored.
  WriteInFolder("voq.json", R"({"ready":true,"connection":{"jexTarget":"stage","retryDelaySec":null},"extra":1})");
  const Setting setting = loadConf();
  EXPECT_TRUE(setting.Ready);
  EXPECT_EQ(setting.Conn.JexTarget, "stage");
  EXPECT_EQ(setting.Conn.RetryDelaySec, 0) << "a fresh record, not the defaults";
  EXPECT_FALSE(setting.Conn.Enable);
}

// A pause between attempts below 0 s, or past what the clocks measure, means nothing: the built-in
// pause applies and the rest of the record (the enrolment) is kept.
TEST_F(ConfTest, ARetryDelayOutOfRangeGivesTheDefaultAndKeepsTheRest) {
  // The pairs sit on both sides of each limit: -1 is refused and 0 kept, 2147483647 is kept and
  // 2147483648 refused. The extremes of the 64-bit type check that the comparison itself does not
  // overflow.
  const struct {
    std::int64_t stored;
    std::int64_t loaded;
  } cases[] = {{-1, 10},         {std::numeric_limits<std::int64_t>::min(), 10},
               {2147483648, 10}, {std::numeric_limits<std::int64_t>::max(), 10},
               {0, 0},           {2147483647, 2147483647}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Setting stored = Enrolled("", "");
    // The file names must go too: names recorded without any text are the reset case of
    // checkConfCerts, which would switch Enable off and defeat the check below.
    stored.Certificates = certificate{};
    stored.Conn.JexTarget = "stage";
    stored.Conn.RetryDelaySec = c.stored;
    WriteInFolder("voq.json", EncodeSetting(stored, 2));
    const Setting setting = loadConf();
    EXPECT_EQ(setting.Conn.RetryDelaySec, c.loaded);
    EXPECT_TRUE(setting.Conn.Enable);
    EXPECT_EQ(setting.Conn.JexTarget, "stage");
    // A warning is expected exactly when the value was changed. Its text holds the stored number,
    // so a warning from another case does not match.
    EXPECT_EQ(Logged("invalid connection.retryDelaySec:" + std::to_string(c.stored)), c.loaded != c.stored);
  }
}

TEST_F(ConfTest, ExistingEntryIsWrittenBackIndentedAndTheStatusCleared) {
  const IssuedCertificate pair = Enrolment("dev-1");
  const auto cert = sms().add_certificate("enroll.crt", pair.cert_pem);
  const auto key = sms().add_key("enroll.key", pair.key_pem);
  // Stored compact on purpose: the indented text found after the load can then only come from
  // saveConf.
  WriteInFolder("voq.json", EncodeSetting(Enrolled(cert.uuid, key.uuid), -1));

  const Setting setting = loadConf();
  // Placing the loaded status in an otherwise zero record compares all its fields at once.
  EXPECT_EQ(EncodeSetting(Setting{.ConnStatus = setting.ConnStatus}, -1), EncodeSetting(Setting{}, -1))
      << "all eight status texts are empty";
  EXPECT_TRUE(setting.Conn.Enable);
  EXPECT_EQ(setting.Certificates.CaCertID, cert.uuid);
  // The file has no device id, so this value proves that the certificate was read during the load.
  EXPECT_EQ(setting.Certificates.CertificateInfo.deviceID, "dev-1");
  EXPECT_EQ(setting.Certificates.CertificateInfo.SerialNumber, "SN1");
  const std::string stored = ReadInFolder("voq.json");
  EXPECT_TRUE(stored.starts_with("{\n  \"ready\": false,\n  \"connection\": {\n    \"enable\": true,")) << stored;
  EXPECT_TRUE(Logged("latest configuration: {\n  \"ready\""));
  EXPECT_EQ(stored.find("dev-1"), std::string::npos) << "the device id is never stored";
}

TEST_F(ConfTest, VanishedEntryIsReimportedFromThePemFiles) {
  const IssuedCertificate pair = Enrolment("dev-2");
  WriteInFolder("enroll.crt", pair.cert_pem);
  WriteInFolder("enroll.key", pair.key_pem);
  // The fake service has no entries under these ids, so the fetch fails and loadConf turns to the
  // two PEM files.
  WriteInFolder("voq.json", EncodeSetting(Enrolled("gone-cert", "gone-key"), 2));

  const Setting setting = loadConf();
  EXPECT_TRUE(Logged("reload certificates"));
  ASSERT_EQ(sms().certificates().size(), 1u);
  ASSERT_EQ(sms().keys().size(), 1u);
  EXPECT_EQ(sms().certificates()[0].content, pair.cert_pem);
  EXPECT_EQ(sms().certificates()[0].source_name, "Zelkor VOQ Client");
  EXPECT_EQ(sms().certificates()[0].display_name, "VOQ device Enroll");
  EXPECT_EQ(sms().keys()[0].content, pair.key_pem);
  // The record must now hold the new entries' ids; with the old ones the import would be repeated
  // at every start.
  EXPECT_EQ(setting.Certificates.CaCertID, sms().certificates()[0].uuid);
  EXPECT_EQ(setting.Certificates.CaPkID, sms().keys()[0].uuid);
  EXPECT_EQ(setting.Certificates.CertificateInfo.deviceID, "dev-2");

  // With the files gone too, the import fails quietly and the record keeps what it had.
  std::filesystem::remove(InFolder("enroll.crt"));
  WriteInFolder("voq.json", EncodeSetting(Enrolled("gone-cert", "gone-key"), 2));
  const Setting kept = loadConf();
  // After the failed import, checkConfCerts cannot fetch this id either and returns the record
  // unchanged. A failed fetch is not an empty text, so nothing is reset and the connection stays
  // on.
  EXPECT_EQ(kept.Certificates.CaCertID, "gone-cert");
  EXPECT_EQ(kept.Certificates.CaCertFile, "enroll.crt");
  EXPECT_TRUE(kept.Conn.Enable);
}

TEST_F(ConfTest, EntriesWithoutFileNamesAreAdopted) {
  const IssuedCertificate pair = Enrolment("dev-3");
  Setting stored = DefaultSetting();
  // The ids are set while both file names stay empty, which is the state that checkConfCerts
  // adopts.
  stored.Certificates.CaCertID = sms().add_certificate("enroll.crt", pair.cert_pem).uuid;
  stored.Certificates.CaPkID = sms().add_key("enroll.key", pair.key_pem).uuid;
  WriteInFolder("voq.json", EncodeSetting(stored, 2));

  const Setting setting = loadConf();
  EXPECT_TRUE(Logged("load exist certificates"));
  EXPECT_EQ(setting.Certificates.CaCertFile, "enroll.crt");
  EXPECT_EQ(setting.Certificates.CaPkFile, "enroll.key");
  EXPECT_EQ(setting.Certificates.CertificateInfo.Org, "Acme");
  // The file is decoded again to show that the adopted names were saved and not only returned.
  const auto reread = DecodeSetting(ReadInFolder("voq.json"));
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->Certificates.CaCertFile, "enroll.crt");
  EXPECT_EQ(reread->Certificates.CaPkFile, "enroll.key");
}

TEST_F(ConfTest, EmptyTextForARecordedFileResetsTheCertificatesAndSwitchesOff) {
  const IssuedCertificate pair = Enrolment("dev-4");
  // The entry exists but its text is empty, so the fetch succeeds and no import is tried. The key
  // is intact, which shows that one empty half is enough for a reset.
  const auto cert = sms().add_certificate("enroll.crt", "");
  const auto key = sms().add_key("enroll.key", pair.key_pem);
  WriteInFolder("voq.json", EncodeSetting(Enrolled(cert.uuid, key.uuid), 2));

  const Setting setting = loadConf();
  EXPECT_TRUE(Logged("reset certificates"));
  EXPECT_FALSE(setting.Conn.Enable);
  // Equal to a zero record means that the names, ids and certificate details are all gone.
  EXPECT_EQ(EncodeSetting(Setting{.Certificates = setting.Certificates}, -1), EncodeSetting(Setting{}, -1));
  const auto reread = DecodeSetting(ReadInFolder("voq.json"));
  ASSERT_TRUE(reread);
  // The switch must be off in the file as well, or the next start would read it as on.
  EXPECT_FALSE(reread->Conn.Enable);
  EXPECT_EQ(reread->Certificates.CaCertID, "");
}

TEST_F(ConfTest, SecretsServiceFailuresLeaveTheRecordAsItIs) {
  // An empty text beside a recorded file name would normally mean a reset. The key's fetch fails
  // with 503 before that is decided, so the record has to survive.
  const auto cert = sms().add_certificate("enroll.crt", "");
  Setting stored = Enrolled(cert.uuid, "some-key");
  stored.ConnStatus = {};
  sms().script("GET", "/secrets/keys/some-key", testing::fakeplatform::Answer::Json(503, "busy"));
  // Called directly, because loadConf would first save the record and read the certificate.
  const Setting setting = checkConfCerts(stored);
  EXPECT_EQ(EncodeSetting(setting, -1), EncodeSetting(stored, -1));
  EXPECT_TRUE(Logged("[WARN]"));
}

TEST_F(ConfTest, SaveReportsAFailedWrite) {
  // Without the folder no temporary file can be created, so the save fails at its first step. The
  // error names voq.json itself.
  std::filesystem::remove_all(Folder());
  auto saved = saveConf(DefaultSetting());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(
      Logged("save[" + InFolder("voq.json") + "] error: open " + InFolder("voq.json") + ": no such file or directory"));
}

}  // namespace
}  // namespace voq::pkg::voq
