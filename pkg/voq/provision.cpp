// The plugins' setup for the connection: the twin setting at every start of a run, the message
// groups and store-and-forward on the run's first "connected".
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/gofmt/gofmt.h"
#include "internal/messages/group/conf_entry.h"
#include "internal/orvanta/requests.h"
#include "internal/orvanta/twin_setting.h"
#include "pkg/voq/builtin.h"
#include "pkg/voq/service.h"
#include "plugin/store/storer_conf.h"

namespace voq::pkg::voq {
namespace {

using internal::gofmt::Errorf;
namespace group = internal::messages::group;

// The group list of the uploader's answer, decoded the way the plugins' peers decode it: null is
// an empty list, anything but an array an error.
Result<std::vector<group::ConfEntry>> DecodeGroups(const nlohmann::json& value) {
  std::vector<group::ConfEntry> groups;
  if (value.is_null()) return groups;
  if (!value.is_array()) {
    return Fail(std::string("json: cannot unmarshal ") + value.type_name() +
                " into Go value of type []group.ConfEntry");
  }
  for (const auto& element : value) {
    group::ConfEntry entry;
    if (!element.is_null()) {
      if (!element.is_object()) {
        return Fail(std::string("json: cannot unmarshal ") + element.type_name() +
                    " into Go value of type group.ConfEntry");
      }
      if (auto read = group::FromJSON(element, &entry); !read) return std::unexpected(read.error());
    }
    groups.push_back(std::move(entry));
  }
  return groups;
}

// The topic with its second "/"-separated part replaced by the device id, when it has more than two.
std::string ReplaceSecondPart(const std::string& topic, const std::string& deviceID, bool& changed) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t slash = topic.find('/'); slash != std::string::npos; slash = topic.find('/', start)) {
    parts.push_back(topic.substr(start, slash - start));
    start = slash + 1;
  }
  parts.push_back(topic.substr(start));
  changed = parts.size() > 2;
  if (!changed) return topic;
  parts[1] = deviceID;
  std::string joined = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) joined += "/" + parts[i];
  return joined;
}

}  // namespace

Result<> Voq::refreshTwinSetting() {
  const RunView run = runView();
  bool enable = false;
  {
    std::lock_guard status(statusLock_);
    enable = Conn.Enable;
  }
  auto read = internal::orvanta::GetProperties(run.ctx, kConnectionID);
  if (read.error) log_.Warn(read.error->message());
  if (read.setting.Enable == enable) return {};
  if (auto updated = internal::orvanta::UpdateTwinSetting(run.ctx, kConnectionID, BuiltinTwinSetting(), enable);
      !updated) {
    log_.Error("set twin setting failed, error:" + updated.error().message());
  }
  return {};
}

Result<> Voq::messageEnable(bool flag) {
  const RunView run = runView();
  const auto reply = internal::orvanta::PluginReq(run.ctx, kConnectionID, "GET", "/messages", "");
  if (reply.error) return std::unexpected(Errorf("get messages configuration failed, err:%v", *reply.error));

  // The placeholders are replaced inside the decoded values: an id that holds a quote cannot
  // change a group's structure or its jq program.
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(reply.body);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(Errorf("messages configuration is invalid, err:%v", Error(error.what())));
  }
  ReplaceInStrings(document, {{kProjectIDPlaceholder, run.projectID}, {kDeviceSNPlaceholder, run.serialNumber}});
  auto groups = DecodeGroups(document);
  if (!groups) return std::unexpected(Errorf("messages configuration is invalid, err:%v", groups.error()));

  if (groups->empty()) {
    auto builtin = ReplaceInStrings(BuiltinMessageGroups(), {{kDeviceIDPlaceholder, run.deviceID}});
    if (!builtin) return std::unexpected(builtin.error());
    const auto put = internal::orvanta::PluginReq(run.ctx, kConnectionID, "PUT", "/messages", *builtin);
    if (put.error) return std::unexpected(*put.error);
    return {};
  }
  for (auto& entry : *groups) {
    bool changed = false;
    entry.Topic = ReplaceSecondPart(entry.Topic, run.deviceID, changed);
    if (!changed) continue;
    const std::string body = internal::gofmt::HTMLEscapeJSON(
        group::ToJSON(entry).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    const auto put =
        internal::orvanta::PluginReq(run.ctx, kConnectionID, "PUT", "/messages/" + std::to_string(entry.ID), body);
    if (put.error) log_.Errorf("message:%d update to %v failed, err:%v", entry.ID, flag, *put.error);
  }
  return {};
}

void Voq::storeEnable() {
  const RunView run = runView();
  const auto reply = internal::orvanta::PluginReq(run.ctx, kConnectionID, "GET", "/stores", "");
  if (reply.error) {
    log_.Errorf("get store configuration failed, err:%v", *reply.error);
    return;
  }
  auto conf = plugin::store::ParseStorerConf(reply.body, plugin::store::StorerConfEntry{});
  if (!conf) {
    log_.Errorf("store configuration is invalid, err:%v", conf.error());
    return;
  }
  // An enabled setting is the user's: it stays as it is.
  if (conf->Enable) return;
  const auto put = internal::orvanta::PluginReq(run.ctx, kConnectionID, "PUT", "/stores", BuiltinStoreSetting());
  if (put.error) log_.Errorf("enable store and forward failed, err:%v", *put.error);
}

}  // namespace voq::pkg::voq
