/*
 * Holds the table of audit events and writes the JSON forms of a catalogue entry and of a posted
 * entry. The compile-time rows are turned into a map by id on the first lookup, with the category
 * worked out from the id's prefix. From then on lookups hand out pointers into that one map, which
 * is not modified again. The two JSON writers are independent of the table: they join fixed keys
 * with quoted values, which fixes the key order.
 */
#include "corvane/audit/models/audit.h"

#include "internal/gofmt/gofmt.h"

namespace voq::corvane::audit::models {
namespace {

using ::voq::internal::gofmt::JSONQuote;

// The rows use these two severities and no other; the text goes into the JSON as it is.
constexpr const char* kNotice = "notice";
constexpr const char* kAlert = "alert";

// Plain pointers to literals let the whole table be constexpr; Catalogue copies them into strings.
// An absent text has to be "" and not a null pointer, because a std::string cannot be built from
// null.
struct Row {
  const char* id;
  const char* name;
  const char* severity;
  // A literal percent sign is written "%%", as in "95%%", because the template goes through the
  // formatter when an event has arguments.
  const char* message;
  const char* detail;
};

// The category is named by the id's two letters.
std::string CategoryOf(std::string_view id) {
  // Only the prefix counts: "CU01" is cut to "CU" and gives "Configuration Update". substr also
  // accepts ids shorter than two characters and returns what there is.
  const std::string_view prefix = id.substr(0, 2);
  if (prefix == "AA") return "Account and Access";
  if (prefix == "CU") return "Configuration Update";
  if (prefix == "CI") return "Connection and Interface";
  if (prefix == "CM") return "Command and Message";
  if (prefix == "MA") return "Maintenance";
  if (prefix == "PH") return "Performance and Health";
  // An unknown prefix gives an empty category and no error, so a row with a new prefix also needs
  // a line above.
  return {};
}

// Shared by PH02 and PH03, which keeps the shape documented for the alarm and for the notice the
// same.
constexpr const char* kStorageDetail = "{\"total\":%d,\"free\":%d,\"used\":%d,\"percent\":%f}";

// Names are spelled as the platform spells them ("configuraitonImport" included): the audit log's
// readers match on them.
constexpr Row kRows[] = {
    {"AA01", "roleCreate", kNotice, "Role %s created.", "%s"},
    {"AA02", "roleDelete", kNotice, "Role %s deleted.", ""},
    {"AA03", "roleUpdate", kNotice, "Role %s updated.", "%s"},
    {"AA04", "accountCreate", kNotice, "Account %s created.", "%s"},
    {"AA05", "accountDelete", kNotice, "Account %s deleted.", ""},
    {"AA06", "accountUpdate", kNotice, "Account %s updated.", "%s"},
    {"AA07", "passwordChange", kNotice, "Account %s changed its password.", ""},
    {"AA08", "loginSuccess", kNotice, "Account %s logged in.", ""},
    {"AA09", "loginFailure", kAlert, "Account %s failed to log in.", ""},
    {"AA10", "accountLock", kAlert, "Account %s locked.", ""},
    {"AA11", "accountUnlock", kNotice, "Account %s unlocked.", ""},

    {"CU01", "configurationChange", kNotice, "%s configuration changed.", "%s"},

    {"CI01", "ipRenew", kNotice, "%s IP address renewed.", "%s"},
    {"CI02", "connectionStatusConnect", kNotice, "%s connection is up.", "%s"},
    {"CI03", "connectionStatusDisconnect", kNotice, "%s connection is down.", ""},
    {"CI04", "appServerConnectionEstablish", kNotice, "%s server connection established.", "%s"},
    {"CI05", "appServerConnectionDrop", kNotice, "%s server connection dropped.", "%s"},
    {"CI06", "appClientConnectionConnect", kNotice, "%s connected.", "%s"},
    {"CI07", "appClientConnectionDisconnect", kNotice, "%s disconnected.", "%s"},
    {"CI08", "appClientConnectFailure", kNotice, "%s failed to connect.", "%s"},
    {"CI09", "cellularSimPlugIn", kNotice, "SIM card plugged in to %s.", ""},
    {"CI10", "cellularSimPlugOut", kNotice, "SIM card plugged out of %s.", ""},
    {"CI11", "ethernetPortPlugIn", kNotice, "Ethernet cable plugged in to %s.", "%s"},
    {"CI12", "ethernetPortPlugOut", kNotice, "Ethernet cable plugged out of %s.", ""},
    {"CI13", "externalStoragePlugIn", kNotice, "External storage %s plugged in.", "%s"},
    {"CI14", "externalStoragePlugOut", kNotice, "External storage %s plugged out.", ""},
    {"CI15", "internetConnectionStatusChange", kNotice, "Internet connection is %s.", "%s"},
    {"CI16", "externalStorageEncrypted", kNotice, "External storage %s encrypted.", "%s"},
    {"CI17", "appOpenPortSuccess", kNotice, "%s opened its port.", "%s"},
    {"CI18", "appOpenPortFailure", kAlert, "%s failed to open its port.", "%s"},

    {"CM01", "commandReceive", kNotice, "Service received command %s", "%s"},
    {"CM02", "commandRequestError", kAlert, "", "%s"},
    {"CM03", "commandRequestRecover", kNotice, "", "%s"},

    {"MA01", "systemBackup", kNotice, "System backup success.", ""},
    {"MA02", "systemRestore", kNotice, "System restore success.", ""},
    {"MA03", "configurationExport", kNotice, "Configuration export success.", ""},
    {"MA04", "configuraitonImport", kNotice, "Configuration import success.", ""},
    {"MA05", "deviceReboot", kNotice, "Device reboot by %s.", ""},
    {"MA06", "softwarePackageUpdate", kNotice, "Software package %s updated.", "%s"},
    {"MA07", "newSoftwareAvailable", kNotice, "New software package(s) available", "{\"patchPackages\":%v}"},
    {"MA08", "auditLogExport", kNotice, "Audit log export success.", ""},
    {"MA09", "systemLogExport", kNotice, "System log export success.", ""},
    {"MA10", "resetToFactoryDefault", kNotice, "System reset to factory default by %s.", "%s"},
    {"MA11", "resetToConfigurationDefault", kNotice, "Configuration reset to default by %s.", "%s"},
    {"MA12", "timeUpdate", kNotice, "System time updated by %s.", "%s"},
    {"MA13", "timeUpdateFailure", kAlert, "System time update by %s failed.", "%s"},
    {"MA14", "systemBackupFailure", kAlert, "System backup failed.", ""},
    {"MA15", "systemRestoreFailure", kAlert, "System restore failed.", ""},

    {"PH01", "untrustExecutionEnvironment", kAlert, "System detects an untrusted execution environment.", ""},
    {"PH02", "storageUsageAlarm", kAlert,
     "System detects %s storage usage reach 95%%. You shall take necessarry action immediately, before lose control "
     "from the device.",
     kStorageDetail},
    {"PH03", "storageUsageNotice", kNotice, "System detects %s storage usage reach 80%%.", kStorageDetail},
    {"PH04", "systemLoadingAlarm", kNotice, "System loading reaches %d%%.", "%d"},
    {"PH05", "auditLogReachThreshold", kAlert, "Audit log storage reaches its threshold.", ""},
    {"PH06", "httpMaxSessionExceeded", kAlert, "HTTP sessions exceed the maximum of %d.", "%s"},
    {"PH07", "certificateExpired", kNotice, "Certificate %s expired.", "%s"},
    {"PH08", "certificateAdd", kNotice, "Certificate %s added.", "%s"},
    {"PH09", "certificateRemove", kNotice, "Certificate %s removed.", "%s"},
    {"PH10", "memoryUsageAlarm", kAlert, "System detects memory usage reach %d%%.", "%s"},
    {"PH11", "auditLogReachAlertThreshold", kAlert, "Audit log storage reaches its alert threshold.", ""},
    {"PH12", "systemInitialize", kNotice, "", ""},
    {"PH13", "unlockPinFailure", kAlert, "Unlock PIN failed.", ""},
    {"PH14", "certificateUpdate", kNotice, "Certificate %s updated.", "%s"},
    {"PH15", "secretsAdd", kNotice, "Secret %s added.", ""},
    {"PH16", "secretsRemove", kNotice, "Secret %s removed.", ""},
    {"PH17", "secretsUpdate", kNotice, "Secret %s updated.", ""},
    {"PH18", "auditLogReachTTL", kAlert, "Audit log entries reach their time to live.", ""},
};

}  // namespace

// JSONQuote supplies the surrounding quotes as well as the escaping, so the literals here hold
// only keys and punctuation. Putting quotes around a value by hand would double them.
std::string AuditConst::ToJSON() const {
  return "{\"category\":" + JSONQuote(Category) + ",\"name\":" + JSONQuote(Name) +
         ",\"severity\":" + JSONQuote(Severity) + "}";
}

// Joined by hand because the order of the keys is part of the format, and a plain nlohmann::json
// object would sort them. Detail is quoted as a string even though it holds JSON, so {"a":1} is
// sent as "{\"a\":1}" and the receiver has to parse it a second time. Empty fields are written as
// "" and not left out.
std::string PostEntry::ToJSON() const {
  return "{\"auditId\":" + JSONQuote(AuditId) + ",\"source\":" + JSONQuote(Source) +
         ",\"sourceIp\":" + JSONQuote(SourceIP) + ",\"message\":" + JSONQuote(Message) +
         ",\"detail\":" + JSONQuote(Detail) + "}";
}

// The returned reference stays valid until the program's static objects are destroyed. The map's
// transparent comparator lets callers search with a string_view without building a std::string.
const std::map<std::string, AuditConst, std::less<>>& Catalogue() {
  // The initialisation of a local static runs once even when several threads make the first call
  // together; the others wait until the map is complete.
  static const std::map<std::string, AuditConst, std::less<>> catalogue = [] {
    std::map<std::string, AuditConst, std::less<>> built;
    for (const Row& row : kRows) {
      // emplace keeps the first row of an id and silently drops a later one with the same id, so a
      // duplicate shows only as a catalogue smaller than the table. The named initialisers have to
      // follow the order in which AuditConst declares its fields.
      built.emplace(row.id, AuditConst{.Category = CategoryOf(row.id),
                                       .Name = row.name,
                                       .Severity = row.severity,
                                       .MessageF = row.message,
                                       .DetailF = row.detail});
    }
    return built;
  }();
  return catalogue;
}

// The match is exact and case-sensitive: "CU01" is found, "cu01" gives nullptr. The pointer leads
// into the shared map, so callers neither free it nor need to copy the entry to keep it.
const AuditConst* FindAudit(std::string_view id) {
  const auto& catalogue = Catalogue();
  const auto found = catalogue.find(id);
  return found == catalogue.end() ? nullptr : &found->second;
}

}  // namespace voq::corvane::audit::models
