#pragma once
// Reading and writing the store's YAML files: default permissions and roles, service records.
#include <string>

#include "corvane/sysman/users/role.h"
#include "corvane/sysman/users/srv_user.h"
#include "internal/base/file.h"
#include "internal/errors/error.h"

namespace voq::corvane::sysman::users {

// An empty document decodes to an empty record; keys the record lacks are ignored.
[[nodiscard]] Result<PermissionFile> DecodePermissionFile(const std::string& text);
[[nodiscard]] Result<FileWrapper> DecodeRoleFile(const std::string& text);
[[nodiscard]] Result<ServiceFile> DecodeServiceFile(const std::string& text);
// {"kind": "srv-permission", "version": "v1", "spec": record}, keys in that order.
[[nodiscard]] Result<std::string> EncodeServiceFile(const SrvUser& record);

}  // namespace voq::corvane::sysman::users
