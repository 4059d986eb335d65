#pragma once
// The store of OpenVPN profile files: one folder of plain files named "<name>.ovpn". Profiles carry
// client keys, so they are written owner-only.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/web/multipart.h"

namespace voq::pkg::voq::openvpn {

inline constexpr const char* kSampleProfile = "sample.ovpn";
inline constexpr const char* kVoqProfile = "voq.ovpn";

// The last path element of a name ("a/b/c.ovpn" gives "c.ovpn").
[[nodiscard]] std::string ProfileBaseName(std::string_view name);

// A profile name is one file-name component of letters, digits, '.', '_' and '-' that ends in
// ".ovpn": it reaches openvpn's command line and a download's headers, so nothing else passes.
[[nodiscard]] bool ValidProfileName(std::string_view name);

// An uploaded profile written beside its place in the profile folder, under a hidden name that is
// no profile's: it takes its place with Commit, and is removed when dropped before, so that an
// upload that fails on its way leaves nothing behind and an older profile of that name as it was.
class StagedProfile {
 public:
  StagedProfile(std::string staged, std::string target) : staged_(std::move(staged)), target_(std::move(target)) {}
  StagedProfile(StagedProfile&& other) noexcept;
  StagedProfile& operator=(StagedProfile&&) = delete;
  StagedProfile(const StagedProfile&) = delete;
  StagedProfile& operator=(const StagedProfile&) = delete;
  ~StagedProfile();

  // Where the content is until Commit.
  [[nodiscard]] const std::string& path() const { return staged_; }
  [[nodiscard]] Result<> Commit();

 private:
  std::string staged_;
  std::string target_;
};

// Receives a download piece by piece; an error ends the download with it.
using DownloadWriter = std::function<Result<>(std::string_view data)>;

class ImportExport {
 public:
  explicit ImportExport(std::string folder) : folder_(std::move(folder)) {}

  [[nodiscard]] const std::string& folder() const { return folder_; }
  // The folder joined with the name's last path element.
  [[nodiscard]] std::string Path(std::string_view name) const;
  // True when the name is valid and its file exists.
  [[nodiscard]] bool Exists(std::string_view name) const;

  // Stores a profile given as standard Base64 text. "sample.ovpn" is never written; an existing
  // profile only with `overwrite`; a profile that fails CheckProfile never.
  [[nodiscard]] Result<> Base64Upload(std::string_view name, std::string_view data, bool overwrite);
  // Stores an uploaded profile under the file name it was sent with; the bytes written. The same
  // refusals as Base64Upload.
  [[nodiscard]] Result<std::size_t> HttpUpload(const internal::web::FormFile& file, bool overwrite);
  // HttpUpload's checks and write, up to the profile's taking its place.
  [[nodiscard]] Result<StagedProfile> StageUpload(const internal::web::FormFile& file, bool overwrite);
  // Copies a profile to the writer in pieces of 1024 bytes through a buffer of 4096. Nothing is
  // written when the file is missing ("ovpn file not found") or cannot be opened ("cannot open
  // ovpn file").
  [[nodiscard]] Result<> HttpDownload(std::string_view name, const DownloadWriter& writer) const;

 private:
  [[nodiscard]] Result<> CheckWritable(const std::string& name, bool overwrite) const;
  [[nodiscard]] Result<StagedProfile> Stage(const std::string& name, std::string_view bytes) const;

  std::string folder_;
};

}  // namespace voq::pkg::voq::openvpn
