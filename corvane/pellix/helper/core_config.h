#pragma once
// The tag hub's small JSON file store. Each file is JSON indented by one space and has a copy
// beside it (the path followed by ".backup") that brings the file back when it has gone missing.
// Files are replaced whole: the bytes go to a temporary file in the same folder that is then
// renamed over the target, so a reader or a restart sees the old content or the new one, never
// a mixture.
//
// The store holds no lock: a caller that saves one file from several threads serialises those
// saves itself.
#include <optional>
#include <string>

#include "corvane/pellix/helper/json.h"
#include "internal/errors/error.h"

namespace voq::corvane::pellix::helper {

// The outcome of a save: the bytes that were (or were meant to be) written, and the reason the
// save failed, if it did.
struct SaveResult {
  std::optional<Error> error;
  std::string bytes;
};

class CoreConfig {
 public:
  // The file's bytes when they are one JSON object, array or null (white space around it
  // allowed); nothing otherwise. A missing file is first brought back from its backup; a file
  // still missing is created from the default (with its folders) when one is given. The backup is
  // refreshed with whatever is returned.
  [[nodiscard]] std::optional<std::string> LoadWithDefault(const std::string& path, const std::optional<Json>& value);
  // Writes the value (indented by one space) to the file and, when that worked, to its backup.
  // The bytes come back in every case but an encoding error.
  SaveResult UpdateDB(const std::string& path, const Json& value);

 private:
  void restore(const std::string& path);
  void backup(const std::string& path, const std::string& bytes);
};

// The process-wide store, made on first use.
[[nodiscard]] CoreConfig& Config();

// Replaces the file with the bytes through a temporary file and a rename. A file that is created
// gets mode 0666 before the process's file-mode mask.
[[nodiscard]] Result<> WriteFileReplacing(const std::string& path, std::string_view bytes);

}  // namespace voq::corvane::pellix::helper
