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
  // profile only with `overwrite`.
  [[nodiscard]] Result<> Base64Upload(std::string_view name, std::string_view data, bool overwrite);
  // Stores an uploaded profile under the file name it was sent with; the bytes written.
  [[nodiscard]] Result<std::size_t> HttpUpload(const internal::web::FormFile& file, bool overwrite);
  // Copies a profile to the writer in pieces of 1024 bytes through a buffer of 4096. Nothing is
  // written when the file is missing ("ovpn file not found") or cannot be opened ("cannot open
  // ovpn file").
  [[nodiscard]] Result<> HttpDownload(std::string_view name, const DownloadWriter& writer) const;

 private:
  [[nodiscard]] Result<> CheckWritable(const std::string& name, bool overwrite) const;
  [[nodiscard]] Result<> Write(const std::string& name, std::string_view bytes) const;

  std::string folder_;
};

}  // namespace voq::pkg::voq::openvpn
