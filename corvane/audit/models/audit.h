#pragma once
// The platform's audit events: the catalogue of event ids with their message templates, and the
// entry that is posted to the audit service.
#include <map>
#include <string>
#include <string_view>

namespace voq::corvane::audit::models {

// One catalogue entry. MessageF holds at most one placeholder ("%s" or "%d") for the event's
// subject; DetailF documents the detail's shape and is never used to build it.
struct AuditConst {
  std::string Category{};
  std::string Name{};
  std::string Severity{};  // "notice" or "alert"
  std::string MessageF{};
  std::string DetailF{};

  // {"category":...,"name":...,"severity":...}: the templates are not part of the JSON form.
  [[nodiscard]] std::string ToJSON() const;
};

// The entry posted to the audit service.
struct PostEntry {
  std::string AuditId{};
  std::string Source{};    // a service name, a user name or "System"
  std::string SourceIP{};  // the client address, or empty
  std::string Message{};
  std::string Detail{};  // a JSON object as text, or empty

  // The five keys, always all five, in the order auditId, source, sourceIp, message, detail, with
  // strings escaped the way the platform's peers write JSON (<, >, & as \u003c and so on).
  [[nodiscard]] std::string ToJSON() const;
};

// The catalogue, by id (two letters for the category, two digits). Built once, never changed.
[[nodiscard]] const std::map<std::string, AuditConst, std::less<>>& Catalogue();

// The entry of an id, or nullptr when the catalogue has none.
[[nodiscard]] const AuditConst* FindAudit(std::string_view id);

}  // namespace voq::corvane::audit::models
