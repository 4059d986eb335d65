/*
 * Checks the event catalogue against a second, separately written list of ids and names, and
 * checks the JSON text of both entry types. The first test covers every id with rules on category,
 * severity and templates, the second compares selected entries in full, and the third covers the
 * posted form. A change to the catalogue's table therefore has to be made here too, in the name
 * list and, where they apply, in the id sets and the counts.
 */
#include "corvane/audit/models/audit.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace voq::corvane::audit::models {
namespace {

// The platform's list of ids and names, as its audit log readers know them.
constexpr const char* kNames =
    "AA01 roleCreate, AA02 roleDelete, AA03 roleUpdate, AA04 accountCreate, AA05 accountDelete, AA06 accountUpdate, "
    "AA07 passwordChange, AA08 loginSuccess, AA09 loginFailure, AA10 accountLock, AA11 accountUnlock, "
    "CU01 configurationChange, "
    "CI01 ipRenew, CI02 connectionStatusConnect, CI03 connectionStatusDisconnect, CI04 appServerConnectionEstablish, "
    "CI05 appServerConnectionDrop, CI06 appClientConnectionConnect, CI07 appClientConnectionDisconnect, "
    "CI08 appClientConnectFailure, CI09 cellularSimPlugIn, CI10 cellularSimPlugOut, CI11 ethernetPortPlugIn, "
    "CI12 ethernetPortPlugOut, CI13 externalStoragePlugIn, CI14 externalStoragePlugOut, "
    "CI15 internetConnectionStatusChange, CI16 externalStorageEncrypted, CI17 appOpenPortSuccess, "
    "CI18 appOpenPortFailure, "
    "CM01 commandReceive, CM02 commandRequestError, CM03 commandRequestRecover, "
    "MA01 systemBackup, MA02 systemRestore, MA03 configurationExport, MA04 configuraitonImport, MA05 deviceReboot, "
    "MA06 softwarePackageUpdate, MA07 newSoftwareAvailable, MA08 auditLogExport, MA09 systemLogExport, "
    "MA10 resetToFactoryDefault, MA11 resetToConfigurationDefault, MA12 timeUpdate, MA13 timeUpdateFailure, "
    "MA14 systemBackupFailure, MA15 systemRestoreFailure, "
    "PH01 untrustExecutionEnvironment, PH02 storageUsageAlarm, PH03 storageUsageNotice, PH04 systemLoadingAlarm, "
    "PH05 auditLogReachThreshold, PH06 httpMaxSessionExceeded, PH07 certificateExpired, PH08 certificateAdd, "
    "PH09 certificateRemove, PH10 memoryUsageAlarm, PH11 auditLogReachAlertThreshold, PH12 systemInitialize, "
    "PH13 unlockPinFailure, PH14 certificateUpdate, PH15 secretsAdd, PH16 secretsRemove, PH17 secretsUpdate, "
    "PH18 auditLogReachTTL";

// Splits at white space only, so the lists given to it are written without commas; an id named
// twice counts once.
std::set<std::string> Ids(const std::string& list) {
  std::istringstream words(list);
  return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
}

// The placeholders of a template other than "%%".
int Placeholders(std::string_view text) {
  int count = 0;
  // The bound keeps text[i + 1] inside the view, so a lone "%" at the very end is not counted.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (text[i + 1] != '%') ++count;
    // Steps over the second character of the pair, so the second "%" of "%%" is not taken for the
    // start of a placeholder. "%s usage 95%%" counts 1, and "%%%s" also counts 1.
    ++i;
  }
  return count;
}

// Reads the list into a map, compares the sizes, then looks up each listed id. Equal sizes
// together with every listed id being found mean that the catalogue has no extra entry either.
TEST(Catalogue, EveryEntryFollowsThePlatformsTable) {
  std::map<std::string, std::string> names;
  std::istringstream list(kNames);
  // Read in pairs: "AA01 roleCreate," gives the id and a name whose trailing comma is cut off. The
  // last name has no comma and is kept whole.
  std::string id, name;
  while (list >> id >> name) names[id] = name.back() == ',' ? name.substr(0, name.size() - 1) : name;
  // 11 AA, 1 CU, 18 CI, 3 CM, 15 MA and 18 PH ids make 66. An id listed twice would merge in the
  // map and fail here.
  ASSERT_EQ(names.size(), 66u);
  ASSERT_EQ(Catalogue().size(), 66u);

  const std::map<std::string, std::string> categories = {
      {"AA", "Account and Access"},  {"CU", "Configuration Update"}, {"CI", "Connection and Interface"},
      {"CM", "Command and Message"}, {"MA", "Maintenance"},          {"PH", "Performance and Health"}};
  // These 15 ids have to be alerts; the other 51 are checked to be "notice", so a severity changed
  // in either direction fails.
  const auto alerts = Ids("AA09 AA10 CI18 CM02 MA13 MA14 MA15 PH01 PH02 PH05 PH06 PH10 PH11 PH13 PH18");
  // Ids whose detail template is empty. Those not named here need "%s", apart from the four
  // special cases handled in the loop.
  const auto no_detail =
      Ids("AA02 AA05 AA07 AA08 AA09 AA10 AA11 CI03 CI09 CI10 CI12 CI14 MA01 MA02 MA03 MA04 MA05 MA08 MA09 MA14 MA15 "
          "PH01 PH05 PH11 PH12 PH13 PH15 PH16 PH17 PH18");
  // Events without a message template. The comparison in the loop works both ways, so an empty
  // message on an unlisted id fails as well.
  const auto no_message = Ids("CM02 CM03 PH12");
  for (const auto& [entry_id, entry_name] : names) {
    const AuditConst* entry = FindAudit(entry_id);
    // ASSERT and not EXPECT, because the lines that follow dereference the pointer. The id is
    // printed, since all rows share this one loop.
    ASSERT_NE(entry, nullptr) << entry_id;
    EXPECT_EQ(entry->Name, entry_name) << entry_id;
    EXPECT_EQ(entry->Category, categories.at(entry_id.substr(0, 2))) << entry_id;
    EXPECT_EQ(entry->Severity, alerts.contains(entry_id) ? "alert" : "notice") << entry_id;
    // For PH02 the "%s" counts and the "95%%" does not, which gives the one placeholder allowed.
    EXPECT_LE(Placeholders(entry->MessageF), 1) << entry_id;
    EXPECT_EQ(entry->MessageF.empty(), no_message.contains(entry_id)) << entry_id;
    if (no_detail.contains(entry_id)) {
      EXPECT_EQ(entry->DetailF, "") << entry_id;
    } else if (entry_id == "PH04") {
      EXPECT_EQ(entry->DetailF, "%d");
    } else if (entry_id == "MA07" || entry_id == "PH02" || entry_id == "PH03") {
      // Only the opening of these JSON-shaped templates is checked here; the next test compares
      // MA07 and PH02 in full.
      EXPECT_TRUE(entry->DetailF.starts_with("{\"")) << entry_id;
    } else {
      EXPECT_EQ(entry->DetailF, "%s") << entry_id;
    }
  }
  EXPECT_EQ(FindAudit("ZZ01"), nullptr);
}

// Spells out all six values of each chosen entry, so an altered word in a message or detail
// template fails here even where the rules of the test above would accept it.
TEST(Catalogue, TheEntriesThisSystemPostsInFull) {
  struct Full {
    const char *id, *category, *name, *severity, *message, *detail;
  };
  for (const Full& want : {
           Full{"CU01", "Configuration Update", "configurationChange", "notice", "%s configuration changed.", "%s"},
           Full{"CI06", "Connection and Interface", "appClientConnectionConnect", "notice", "%s connected.", "%s"},
           Full{"CI07", "Connection and Interface", "appClientConnectionDisconnect", "notice", "%s disconnected.",
                "%s"},
           Full{"CI08", "Connection and Interface", "appClientConnectFailure", "notice", "%s failed to connect.", "%s"},
           Full{"CM01", "Command and Message", "commandReceive", "notice", "Service received command %s", "%s"},
           Full{"MA04", "Maintenance", "configuraitonImport", "notice", "Configuration import success.", ""},
           Full{"MA07", "Maintenance", "newSoftwareAvailable", "notice", "New software package(s) available",
                "{\"patchPackages\":%v}"},
           Full{"PH02", "Performance and Health", "storageUsageAlarm", "alert",
                "System detects %s storage usage reach 95%%. You shall take necessarry action immediately, before "
                "lose control from the device.",
                "{\"total\":%d,\"free\":%d,\"used\":%d,\"percent\":%f}"},
           Full{"CM02", "Command and Message", "commandRequestError", "alert", "", "%s"},
       }) {
    const AuditConst* entry = FindAudit(want.id);
    ASSERT_NE(entry, nullptr) << want.id;
    EXPECT_EQ(entry->Category, want.category);
    EXPECT_EQ(entry->Name, want.name);
    EXPECT_EQ(entry->Severity, want.severity);
    EXPECT_EQ(entry->MessageF, want.message);
    EXPECT_EQ(entry->DetailF, want.detail);
  }
  // The pointer needs no check of its own: CU01 is in the list above, and its ASSERT would have
  // ended the test. The expected text has no message or detail key.
  EXPECT_EQ(FindAudit("CU01")->ToJSON(),
            R"({"category":"Configuration Update","name":"configurationChange","severity":"notice"})");
}

TEST(PostEntry, HasItsFiveKeysInOrder) {
  EXPECT_EQ(PostEntry{}.ToJSON(), R"({"auditId":"","source":"","sourceIp":"","message":"","detail":""})");
  const PostEntry entry{.AuditId = "CM01",
                        .Source = "Zelkor VOQ Client",
                        .SourceIP = "10.0.0.2",
                        .Message = "Service received command <a&b>",
                        .Detail = R"({"commandName":"x"})"};
  EXPECT_EQ(entry.ToJSON(),
            R"({"auditId":"CM01","source":"Zelkor VOQ Client","sourceIp":"10.0.0.2",)"
            R"("message":"Service received command \u003ca\u0026b\u003e","detail":"{\"commandName\":\"x\"}"})");
}

}  // namespace
}  // namespace voq::corvane::audit::models
