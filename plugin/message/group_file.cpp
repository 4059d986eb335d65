#include "plugin/message/group_file.h"

#include <cerrno>
#include <filesystem>
#include <map>

#include "internal/base/file.h"
#include "internal/gofmt/gofmt.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/messages/tagservice/json_decode.h"
#include "internal/util/connection_id.h"
#include "internal/util/remove_when_done.h"
#include "plugin/store/setting_file.h"

namespace voq::plugin::message {

namespace fs = std::filesystem;
using internal::messages::group::V1ConfEntry;

namespace {

constexpr const char* kEmptyList = "[]";

std::string Indented(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

nlohmann::ordered_json GroupListJSON(const std::vector<ConfEntry>& list) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& entry : list) array.push_back(ToJSON(entry));
  return array;
}

std::string GroupFileText(const std::vector<ConfEntry>& list) {
  return Indented(GroupListJSON(list)) + "\n";
}

std::optional<std::string> load(const std::string& path, const internal::util::Entry& log) {
  // The folder is open to the group: only a regular file of its own name is read, never a pipe, a
  // link or a file of gigabytes.
  auto text = internal::base::ReadRegularFile(path);
  if (text) return std::move(*text);
  if (text.error().code() != ENOENT) {
    // Something is there that we cannot read: overwriting it would lose what it holds.
    log.Errorf("read messages conf failed, err:%v", text.error());
    return std::nullopt;
  }
  (void)store::WriteFileAtomic(path, kEmptyList);
  return kEmptyList;
}

Result<> save(const std::vector<ConfEntry>& list, const std::string& path) {
  return store::WriteFileAtomic(path, GroupFileText(list));
}

void configUpgrade(const std::string& config_folder, const std::string& message_folder,
                   const internal::util::Entry& log) {
  // Open to the daemon's group and sticky: the group may add group files, not move root's.
  (void)internal::base::MakeOwnFolder(message_folder, internal::base::kGroupFolderMode, 0755);

  const std::string old_file = (fs::path(config_folder) / "message.json").string();
  auto text = internal::base::ReadRegularFile(old_file);
  if (!text) return;
  log.Info("start upgrade v1 messages configuration");
  // The old file goes whatever becomes of its content.
  const internal::util::RemoveWhenDone remove(old_file, log);

  const std::string groups = internal::jsonpath::Get(*text, "groups").str();
  if (groups.empty()) return;
  const nlohmann::json list = nlohmann::json::parse(groups, nullptr, false);
  std::vector<V1ConfEntry> records;
  if (list.is_discarded()) {
    log.Error("upgrade messages config failed, err:invalid JSON text");
    return;
  }
  if (!list.is_array() && !list.is_null()) {
    log.Error("upgrade messages config failed, err:" +
              internal::messages::tagservice::ValueTypeError(list, "[]group.V1ConfEntry").message());
    return;
  }
  for (const auto& element : list.is_array() ? list : nlohmann::json::array()) {
    V1ConfEntry record;
    if (auto read = FromJSON(element, &record); !read) {
      log.Error("upgrade messages config failed, err:" + read.error().message());
      return;
    }
    records.push_back(std::move(record));
  }

  std::map<std::string, std::vector<ConfEntry>> by_connection;
  for (auto& record : records) {
    auto& connection = by_connection[record.ConnectionID];
    ConfEntry entry = static_cast<ConfEntry&&>(std::move(record));
    entry.ID = static_cast<std::int64_t>(connection.size()) + 1;
    connection.push_back(std::move(entry));
  }
  for (const auto& [id, entries] : by_connection) {
    // The id becomes a file name: anything but one path component would write elsewhere.
    if (!internal::util::ValidConnectionID(id)) {
      log.Errorf("upgrade messages config skipped, invalid connectionID:%q", id);
      continue;
    }
    const std::string path = (fs::path(message_folder) / (id + ".json")).string();
    // Unlike the plugin's own saves: the escaping of the standard encoder, no final newline.
    if (auto written = store::WriteFileAtomic(path, internal::gofmt::HTMLEscapeJSON(Indented(GroupListJSON(entries))));
        !written) {
      log.Errorf("upgrade messages config write failed, err:%v", written.error());
    }
  }
}

}  // namespace voq::plugin::message
