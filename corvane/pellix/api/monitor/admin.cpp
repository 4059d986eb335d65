// The monitor module's administration routes: watching tags under a watcher id, the web monitor
// list, publishing, the hub's persistence mode and the virtual tags.
#include <algorithm>
#include <array>
#include <charconv>

#include "corvane/audit/client/client.h"
#include "corvane/pellix/api/monitor/monitor.h"
#include "corvane/pellix/dx/topic.h"
#include "corvane/pellix/hubd/translate.h"
#include "corvane/pellix/model/json_value.h"
#include "corvane/pellix/model/validation.h"
#include "internal/gofmt/gofmt.h"
#include "vartek/value.h"

namespace voq::corvane::pellix::api::monitor {
namespace {

using helper::Reply;
using helper::RequestData;
using helper::Resp;
using model::JsonValue;

constexpr std::string_view kInvalidInput = "invalid input, err: ";
// The audit event of a changed virtual tag: "Pellix configuration changed."
constexpr std::string_view kConfigurationChange = "CU01";

using helper::Message;

// For requests refused because of their content: status 400, with the shared prefix in front of
// the cause.
Reply Refused(const Error& error) {
  return Message(400, std::string(kInvalidInput) + error.message());
}

// Builds the form that tagControl takes, such as "system/cpu/load". Calls to the hub manager use
// dx::GetTopic instead; the two are not mixed in this code.
std::string Topic(std::string_view provider, std::string_view source, std::string_view tag) {
  return voq::internal::gofmt::Sprintf("%v/%v/%v", provider, source, tag);
}

// A missing parameter reads as empty, so callers need one test for both cases.
std::string Param(const RequestData& request, const char* name) {
  const auto found = request.Param.find(name);
  return found == request.Param.end() ? std::string() : found->second;
}

Result<JsonValue> ParseBody(const RequestData& request) {
  return JsonValue::ParseFirst(request.Body);
}

// A body of null decodes to an empty request, which Validate then refuses for its missing id. Keys
// other than "id" and "list" are skipped.
Result<MonitorRequest> DecodeMonitorRequest(const JsonValue& body) {
  if (!body.is_object()) {
    if (body.is_null()) return MonitorRequest{};
    return Fail(voq::internal::gofmt::Sprintf("json: cannot unmarshal %s into Go value of type monitor.MonitorRequest",
                                              body.kind_name()));
  }
  MonitorRequest request;
  for (const auto& [key, member] : body.object()) {
    if (key == "id") {
      if (member.is_null()) continue;
      if (!member.is_string()) {
        return Fail(
            voq::internal::gofmt::Sprintf("json: cannot unmarshal %s into Go struct field MonitorRequest.id of "
                                          "type string",
                                          member.kind_name()));
      }
      request.ID = member.string();
    } else if (key == "list") {
      if (member.is_null()) continue;
      // The list decoder works on text, so the parsed member is written out again; the routes for
      // the web monitor list give the same decoder their whole body.
      auto list = DecodeWebMonitorList(member.Dump());
      if (!list) return std::unexpected(list.error());
      request.List = std::move(*list);
    }
  }
  return request;
}

// As with the monitor request, null gives empty settings, and it is left to Validate to refuse
// them.
Result<PellixSettings> DecodePellixSettings(const JsonValue& body) {
  if (!body.is_object()) {
    if (body.is_null()) return PellixSettings{};
    return Fail(voq::internal::gofmt::Sprintf("json: cannot unmarshal %s into Go value of type monitor.PellixSettings",
                                              body.kind_name()));
  }
  PellixSettings settings;
  for (const auto& [key, member] : body.object()) {
    // A null member leaves its field at the default, as if the key were not there.
    if (member.is_null()) continue;
    if (key == "mode") {
      if (!member.is_string()) {
        return Fail(voq::internal::gofmt::Sprintf(
            "json: cannot unmarshal %s into Go struct field PellixSettings.mode of type string", member.kind_name()));
      }
      settings.Mode = member.string();
    } else if (key == "expirationTime") {
      // Shared by the two checks below, so that a member of the wrong kind and a number that is no
      // int64 give the same form of message. For a number, the message includes its text.
      const auto wrong = [&] {
        return Fail(voq::internal::gofmt::Sprintf(
            "json: cannot unmarshal %s into Go struct field PellixSettings.expirationTime of type int64",
            member.is_number() ? "number " + member.number_text() : std::string(member.kind_name())));
      };
      if (!member.is_number()) return wrong();
      const std::string& text = member.number_text();
      std::int64_t number = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
      // The whole text must be an integer within 64 bits: "60.5" stops at the point and is
      // refused, and so is "6e1", although its value is whole.
      if (ec != std::errc() || end != text.data() + text.size()) return wrong();
      settings.Expiration = number;
    }
  }
  return settings;
}

Result<> Validate(const MonitorRequest& request) {
  model::Validation check("MonitorRequest");
  // The id must have 1 to 128 printable ASCII characters.
  check.Field("ID").Required(!request.ID.empty()).Length(request.ID, 1, 128).PrintableASCII(request.ID);
  // Asks only whether a list was given, not whether it names any tags.
  check.Field("List").Required(request.List.has_value());
  return check.Outcome();
}

Result<> Validate(const PellixSettings& settings) {
  static constexpr std::array<std::string_view, 2> kModes = {"persistence", "cache"};
  model::Validation check("PellixSettings");
  check.Field("Mode").Required(!settings.Mode.empty()).OneOf(settings.Mode, kModes);
  // An expiration of 0 counts as missing. Accepted values run from 60 to 86400, both included.
  check.Field("Expiration").Required(settings.Expiration != 0).Min(settings.Expiration, 60);
  // The upper bound is checked on an unsigned value. A negative number is passed as 0, because the
  // cast would make it huge and break the maximum too; -5 already fails the minimum above.
  check.Max(settings.Expiration < 0 ? 0 : static_cast<std::uint64_t>(settings.Expiration), 86400);
  return check.Outcome();
}

// Decodes the body as the record and checks it.
template <class Record>
Result<Record> validation(const RequestData& request, Result<Record> (*decode)(const JsonValue&)) {
  // Parsing, decoding and checking run in this order, and the first failure ends the request. The
  // overload of Validate is picked by the record type, so a new record needs its own Validate and
  // a decoder of this signature.
  auto body = ParseBody(request);
  if (!body) return std::unexpected(body.error());
  auto record = decode(*body);
  if (!record) return record;
  if (auto valid = Validate(*record); !valid) return std::unexpected(valid.error());
  return record;
}

// Decodes a publish body, numbers kept as their text.
Result<dx::HubData> DecodePublish(const RequestData& request) {
  auto body = ParseBody(request);
  if (!body) return std::unexpected(body.error());
  return dx::DecodeHubData(*body);
}

// A value that the tag's type cannot hold is refused here: the tag client would store an empty
// value in its place and answer success. No value at all is the publish's own error.
Result<> CheckValueKind(const dx::HubData& data) {
  // A null value is let through because Publish reports it.
  if (data.Value.is_null()) return {};
  if (hubd::KindFits(data.Value, hubd::PublishTypeCode(data.DataType))) return {};
  return Fail(voq::internal::gofmt::Sprintf("dataValue of kind %s cannot be a value of type %q",
                                            data.Value.kind_name(), data.DataType));
}

Result<model::Tag> DecodeTagBody(const RequestData& request) {
  auto body = ParseBody(request);
  if (!body) return std::unexpected(body.error());
  auto tag = model::DecodeTag(*body);
  // The provider is set whatever the body says, so the virtual tag routes that use this decoder
  // cannot name a tag of another provider.
  if (tag) tag->PrvdName = std::string(providers::kProviderVirtual);
  return tag;
}

}  // namespace

Reply Monitor::GetEnabledList(RequestData& /*request*/) {
  return Reply{200, helper::RespBody(getEnabledList())};
}

// Flattens the nested list into topics: provider "system", source "cpu" and name "load" become
// "system/cpu/load". tagControl gets them all in one call under the request's id, and the reply
// shows the enabled list after the change. The web monitor list in monitCache_ is not touched, so
// mutex_ is not taken.
Reply Monitor::monitorControl(RequestData& request, bool enable) {
  auto body = validation<MonitorRequest>(request, &DecodeMonitorRequest);
  if (!body) return Refused(body.error());
  std::vector<std::string> topics;
  for (const auto& [provider, sources] : *body->List) {
    for (const auto& [source, names] : sources) {
      for (const auto& name : names) topics.push_back(Topic(provider, source, name));
    }
  }
  if (auto controlled = tagControl(enable, body->ID, topics); !controlled) return Refused(controlled.error());
  return Reply{200, helper::RespBody(getEnabledList())};
}

Reply Monitor::PostMonitorEnable(RequestData& request) {
  return monitorControl(request, true);
}

Reply Monitor::PostMonitorDisable(RequestData& request) {
  return monitorControl(request, false);
}

Reply Monitor::GetMonitorList(RequestData& /*request*/) {
  // Held until the reply has been built from the cache, so that a concurrent change cannot be seen
  // half done.
  std::lock_guard lock(mutex_);
  return Reply{200, helper::RespBody(monitCache_)};
}

// Replaces the whole web monitor list. Sampling is switched on before the cache is replaced, so
// when tagControl refuses, the old list is still in place. The lock covers the comparison and the
// replacement together; otherwise two requests could both compare with the same old list.
Reply Monitor::PutMonitorList(RequestData& request) {
  std::lock_guard lock(mutex_);
  auto list = DecodeWebMonitorList(request.Body);
  if (!list) return Refused(list.error());

  std::vector<std::string> topics;
  const std::string system(providers::kProviderSystem);
  if (const auto wanted = list->find(system); wanted != list->end()) {
    const auto stored = monitCache_.find(system);
    for (const auto& [source, names] : wanted->second) {
      // Stays null when the source is not stored yet, and then all of its names count as new.
      const std::vector<std::string>* known = nullptr;
      if (stored != monitCache_.end()) {
        if (const auto found = stored->second.find(source); found != stored->second.end()) known = &found->second;
      }
      for (const auto& name : names) {
        // Only system tags that are not in the cache yet are enabled. With "load" stored and
        // "load" and "temp" wanted, the one topic sent is that of "temp".
        if (known == nullptr || std::ranges::find(*known, name) == known->end()) {
          topics.push_back(Topic(system, source, name));
        }
      }
    }
  }
  if (!topics.empty()) {
    if (auto enabled = tagControl(true, std::string(kWebMonitorWatcher), topics); !enabled) {
      return Message(400, "monitor error " + enabled.error().message());
    }
  }
  // Tags that left the list keep their watcher and their sampling.
  monitCache_ = std::move(*list);
  // Runs after the new list is in the cache and while mutex_ is still held.
  updateWebMonitored();
  return Reply{200, helper::RespBody(monitCache_)};
}

// Takes the named tags out of the web monitor list. Names that are not stored are passed over
// without an error, so repeating a delete is accepted.
Reply Monitor::DeleteMonitorList(RequestData& request) {
  std::lock_guard lock(mutex_);
  auto list = DecodeWebMonitorList(request.Body);
  if (!list) return Refused(list.error());

  std::vector<std::string> topics;
  for (const auto& [provider, sources] : *list) {
    const auto stored = monitCache_.find(provider);
    if (stored == monitCache_.end()) continue;
    for (const auto& [source, names] : sources) {
      const auto held = stored->second.find(source);
      if (held == stored->second.end()) continue;
      // The predicate does two jobs: it picks the names to drop and notes the topic of each
      // dropped system tag. Only names that were really stored are therefore disabled below.
      std::erase_if(held->second, [&](const std::string& name) {
        if (std::ranges::find(names, name) == names.end()) return false;
        // Only system tags are put under the web monitor's watcher by PutMonitorList, so only
        // these have to be taken off it.
        if (provider == providers::kProviderSystem) topics.push_back(Topic(provider, source, name));
        return true;
      });
      // Erasing here is allowed because the loop runs over the request's map, not over the cache.
      // Emptied sources and providers are removed, so the reply does not list them without names.
      if (held->second.empty()) stored->second.erase(held);
    }
    if (stored->second.empty()) monitCache_.erase(stored);
  }
  if (!topics.empty()) {
    if (auto disabled = tagControl(false, std::string(kWebMonitorWatcher), topics); !disabled) {
      return Message(400, "monitor error " + disabled.error().message());
    }
  }
  updateWebMonitored();
  return Reply{200, helper::RespBody(monitCache_)};
}

// A body that does not decode, or a value that does not fit its type, is answered with 400; a
// failure of the hub's publish gives 500.
Reply Monitor::PostTagPublish(RequestData& request) {
  auto data = DecodePublish(request);
  if (!data) return Refused(data.error());
  if (data->DataType.empty()) {
    // The body gave no type, so the hub is asked for the one it holds. This has to come before the
    // kind check, which depends on the type.
    const std::int32_t code = mgr_->ReadType(dx::GetTopic(data->Module, data->Source, data->Name));
    // -1 (a tag the bus does not know) and any other code outside the table leave it empty.
    if (code >= 0) data->DataType = std::string(vartek::TypeName(static_cast<std::uint32_t>(code)));
  }
  if (auto fits = CheckValueKind(*data); !fits) return Refused(fits.error());
  if (auto published = mgr_->Publish(*data); !published) return Message(500, published.error().message());
  return Reply{200, {}};
}

Reply Monitor::PostVirtualTagPublish(RequestData& request) {
  auto data = DecodePublish(request);
  if (!data) return Refused(data.error());
  // Set before the lookup, so that only virtual tags can be published here whatever module the
  // body names.
  data->Module = std::string(providers::kProviderVirtual);
  auto tag = providers_->GetTag(data->Module, data->Source, data->Name);
  if (!tag) {
    if (tag.error() == model::ErrTagNotExist) return Message(404, tag.error().message());
    return Refused(tag.error());
  }
  // The type of the stored definition replaces any type in the body, and the value is then checked
  // against that one.
  data->DataType = tag->DataType;
  if (auto fits = CheckValueKind(*data); !fits) return Refused(fits.error());
  if (auto published = mgr_->Publish(*data); !published) return Message(500, published.error().message());
  return Reply{200, {}};
}

Reply Monitor::PutHubCommand(RequestData& request) {
  auto settings = validation<PellixSettings>(request, &DecodePellixSettings);
  if (!settings) return Refused(settings.error());
  // The hub is restarted first, so settings that it refuses are not written to the table.
  if (auto restarted = mgr_->RestartHub(settings->Mode, settings->Expiration); !restarted) {
    return Message(500, restarted.error().message());
  }
  // Held from the change of mode to the save, so that two commands cannot interleave and store the
  // table of one over the other's. saveTableLocked expects the lock to be held.
  std::lock_guard save(saveMutex_);
  auto [mode, ttl, nodes] = GetMonitorDB().ChangeMode(settings->Mode, settings->Expiration);
  setTable(MonitorTable{.Mode = std::move(mode), .TTL = ttl, .Nodes = std::move(nodes)});
  saveTableLocked();
  return Reply{200, {}};
}

// A failed audit is logged and does not alter the reply, since the change itself has already been
// decided.
void Monitor::postAudit(RequestData& request) {
  if (auto posted = audit::client::PostByUser(request.GinCtx, kConfigurationChange, {}, "Pellix"); !posted) {
    log_.Errorf("audit failed: %v", posted.error().message());
  }
}

// Creating and updating share their checks and differ in what they expect: creating needs the tag
// to be absent, updating needs it to be there. Each failure is answered with 400 and ends the work
// at that step.
Reply Monitor::saveVirtualTag(RequestData& request, bool create) {
  auto tag = DecodeTagBody(request);
  if (!tag) return Message(400, tag.error().message());
  if (auto valid = model::Validate(*tag); !valid) return Message(400, valid.error().message());
  const bool exists = providers_->GetTag(tag->PrvdName, tag->SrcName, tag->TagName).has_value();
  if (create) {
    if (exists) return Message(400, "tag already exists");
    if (auto added = providers_->AddTag(*tag); !added) return Message(400, added.error().message());
  } else {
    if (!exists) return Message(400, "tag not exists");
    if (auto updated = providers_->UpdateTag(*tag); !updated) return Message(400, updated.error().message());
  }
  // The definition stays when the hub refuses the declaration.
  if (auto declared =
          mgr_->SetKey(dx::GetTopic(tag->PrvdName, tag->SrcName, tag->TagName), hubd::PublishTypeCode(tag->DataType));
      !declared) {
    return Message(400, declared.error().message());
  }
  // Reached only when the definition is stored and the hub has accepted the key, so refused
  // requests post no event from here.
  postAudit(request);
  // The reply shows the tag as saved, with the virtual provider filled in.
  return Reply{200, helper::RespBody(*tag)};
}

Reply Monitor::PostVirtualTag(RequestData& request) {
  return saveVirtualTag(request, true);
}

Reply Monitor::PutVirtualTag(RequestData& request) {
  return saveVirtualTag(request, false);
}

// Takes the tag from the body. The definition is deleted before the hub's key, and the audit event
// is posted once both are gone.
Reply Monitor::DelVirtualTag(RequestData& request) {
  auto tag = DecodeTagBody(request);
  if (!tag) return Message(400, tag.error().message());
  if (auto deleted = providers_->DeleteTag(*tag); !deleted) return Message(400, deleted.error().message());
  if (auto removed = mgr_->DelKey(dx::GetTopic(tag->PrvdName, tag->SrcName, tag->TagName)); !removed) {
    return Message(400, removed.error().message());
  }
  postAudit(request);
  return Reply{204, {}};
}

// Deletes either the single tag named in the path or the tags listed in the query, all under one
// source. The name in the path wins: when it is given, the query is not read.
Reply Monitor::DeleteVirtualTag(RequestData& request) {
  const std::string source = Param(request, "source");
  // Tested before the audit guard exists, so a request without a source posts no event.
  if (source.empty()) return Message(400, "source is required");
  // From here on the event is posted however the request ends.
  struct AuditOnReturn {
    Monitor& monitor;
    RequestData& request;
    // Runs on every return below, including the early ones with an error, so new return paths need
    // no audit call of their own.
    ~AuditOnReturn() { monitor.postAudit(request); }
  } audit{*this, request};

  // Deletes the definition and then the hub's key, and hands back the first error; the key is left
  // alone when the definition cannot be deleted.
  const auto remove = [&](const std::string& name) -> Result<> {
    model::Tag tag;
    tag.PrvdName = std::string(providers::kProviderVirtual);
    tag.SrcName = source;
    tag.TagName = name;
    if (auto deleted = providers_->DeleteTag(tag); !deleted) return deleted;
    return mgr_->DelKey(dx::GetTopic(tag.PrvdName, source, name));
  };

  if (const std::string name = Param(request, "tag"); !name.empty()) {
    if (auto removed = remove(name); !removed) return Message(400, removed.error().message());
    return Reply{204, {}};
  }
  const auto query = request.Query.find("tags");
  // With no names given there is nothing to delete, and the request still succeeds.
  if (query == request.Query.end() || query->second.empty()) return Reply{204, {}};
  for (const auto& name : SplitNames(query->second.front())) {
    // Stops at the first failure without undoing anything: for a, b and c with b failing, a is
    // gone and c is untouched.
    if (auto removed = remove(name); !removed) return Message(400, removed.error().message());
  }
  return Reply{204, {}};
}

}  // namespace voq::corvane::pellix::api::monitor
