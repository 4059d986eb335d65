/*
 * Turns YAML text into the store's records, and a service record back into text. Each public
 * decoder hands Decode a function for its "spec"; Decode parses the text, reads kind and version
 * without checking their values, and turns exceptions into a failed Result. The readers above it
 * throw freely and so belong inside Decode. Missing or null values mostly become empty ones, while
 * a value of the wrong shape fails the whole document.
 */
#include "corvane/sysman/users/yaml_files.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace voq::corvane::sysman::users {
namespace {

// Thrown for a document whose shape does not fit the record.
struct ShapeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Has to run before any key is looked up: a text key on a list simply finds nothing, so a list
// would otherwise pass for a record with empty fields.
void ExpectMap(const YAML::Node& node, const char* what) {
  if (!node.IsMap()) throw ShapeError(std::string("yaml: cannot read ") + what + " from a non-map value");
}

std::string Text(const YAML::Node& map, const char* key) {
  const YAML::Node value = map[key];
  // The order matters, since IsNull() throws on the invalid node that a missing key gives.
  // Missing, null and "" all end as "", so callers that must tell them apart test the node first,
  // as ReadRole does.
  if (!value || value.IsNull()) return "";
  if (!value.IsScalar()) throw ShapeError(std::string("yaml: \"") + key + "\" is not a scalar");
  return value.as<std::string>();
}

// Keeps the document's order and any duplicates. One element that read_one refuses throws away the
// whole list.
template <class T, class ReadOne>
std::vector<T> List(const YAML::Node& map, const char* key, ReadOne read_one) {
  std::vector<T> list;
  const YAML::Node value = map[key];
  if (!value || value.IsNull()) return list;
  if (!value.IsSequence()) throw ShapeError(std::string("yaml: \"") + key + "\" is not a list");
  for (const auto& element : value) list.push_back(read_one(element));
  return list;
}

Permission ReadPermission(const YAML::Node& node) {
  ExpectMap(node, "a permission");
  // The braces fill Permission's members in their declared order, so these calls must follow that
  // order.
  return Permission{Text(node, "id"), Text(node, "name"), Text(node, "description")};
}

std::string ReadScalar(const YAML::Node& node) {
  // Stricter than Text: a null element such as "- ~" is not a scalar and is refused, not read as
  // "".
  if (!node.IsScalar()) throw ShapeError("yaml: a list element is not a scalar");
  return node.as<std::string>();
}

Role ReadRole(const YAML::Node& node) {
  ExpectMap(node, "a role");
  Role role;
  // Without an id the role keeps its default one; an id that is not an integer makes as() throw,
  // and the file fails.
  if (const YAML::Node id = node["id"]; id && !id.IsNull()) role.ID = id.as<std::int64_t>();
  role.Name = Text(node, "name");
  // Left unset when absent or null, whereas an explicit "" is stored as an empty description.
  if (const YAML::Node description = node["description"]; description && !description.IsNull()) {
    role.Description = Text(node, "description");
  }
  // A listed but empty "permissions" differs from none: the administrator role then gets none.
  if (const YAML::Node permissions = node["permissions"]; permissions && !permissions.IsNull()) {
    role.PermissionsBody = List<std::string>(node, "permissions", ReadScalar);
  }
  return role;
}

SrvUser ReadSrvUser(const YAML::Node& node) {
  SrvUser record;
  if (!node || node.IsNull()) return record;
  ExpectMap(node, "a service record");
  record.Name = Text(node, "name");
  record.DisplayName = Text(node, "displayname");
  record.Source = Text(node, "source");
  record.Addon = List<Permission>(node, "addon", ReadPermission);
  record.Required = List<std::string>(node, "required", ReadScalar);
  return record;
}

// Parses the document and hands its root map (or nothing, for an empty document) to fill.
template <class File, class Fill>
Result<File> Decode(const std::string& text, Fill fill) {
  try {
    const YAML::Node root = YAML::Load(text);
    // Local to the try block, so an error halfway through returns only the failure and never a
    // partly filled record.
    File file;
    if (!root || root.IsNull()) return file;
    ExpectMap(root, "a file");
    file.Kind = Text(root, "kind");
    file.Version = Text(root, "version");
    fill(root, file);
    return file;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

void EmitPermission(YAML::Emitter& out, const Permission& permission) {
  out << YAML::BeginMap << YAML::Key << "id" << YAML::Value << permission.ID << YAML::Key << "name" << YAML::Value
      << permission.Name << YAML::Key << "description" << YAML::Value << permission.Description << YAML::EndMap;
}

}  // namespace

Result<PermissionFile> DecodePermissionFile(const std::string& text) {
  return Decode<PermissionFile>(text, [](const YAML::Node& root, PermissionFile& file) {
    file.Spec = List<Permission>(root, "spec", ReadPermission);
  });
}

Result<FileWrapper> DecodeRoleFile(const std::string& text) {
  return Decode<FileWrapper>(
      text, [](const YAML::Node& root, FileWrapper& file) { file.Spec = List<Role>(root, "spec", ReadRole); });
}

Result<ServiceFile> DecodeServiceFile(const std::string& text) {
  // Here "spec" is a single map, not a list; if it is missing, ReadSrvUser returns an empty
  // record.
  return Decode<ServiceFile>(text,
                             [](const YAML::Node& root, ServiceFile& file) { file.Spec = ReadSrvUser(root["spec"]); });
}

Result<std::string> EncodeServiceFile(const SrvUser& record) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "kind" << YAML::Value << "srv-permission";
  out << YAML::Key << "version" << YAML::Value << "v1";
  out << YAML::Key << "spec" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value << record.Name;
  out << YAML::Key << "displayname" << YAML::Value << record.DisplayName;
  out << YAML::Key << "source" << YAML::Value << record.Source;
  out << YAML::Key << "addon" << YAML::Value;
  // Flow affects only the next sequence, so an empty list is written as [] and later ones keep the
  // block style.
  if (record.Addon.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const auto& permission : record.Addon) EmitPermission(out, permission);
  out << YAML::EndSeq;
  out << YAML::Key << "required" << YAML::Value;
  if (record.Required.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const auto& id : record.Required) out << id;
  out << YAML::EndSeq;
  out << YAML::EndMap << YAML::EndMap;
  // The emitter records a misuse instead of throwing, so one check at the end covers all the
  // writes above.
  if (!out.good()) return Fail(out.GetLastError());
  // c_str() points into the emitter's own buffer, so the text is copied before out is destroyed.
  return std::string(out.c_str()) + "\n";
}

}  // namespace voq::corvane::sysman::users
