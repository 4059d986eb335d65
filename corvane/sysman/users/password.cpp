// bcrypt through libcrypt.
#include <crypt.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "corvane/sysman/users/store_settings.h"
#include "corvane/sysman/users/user.h"
#include "internal/base/text.h"

namespace voq::corvane::sysman::users {
namespace {

constexpr std::size_t kBcryptMaxBytes = 72;

// bcrypt reads at most 72 bytes and stops at a NUL byte: silently cutting a password short would
// let a shorter text open the account, so such a password is refused instead.
Result<void> CheckBcryptInput(const std::string& password) {
  if (password.size() > kBcryptMaxBytes) return Fail("bcrypt: password length exceeds 72 bytes");
  if (password.find('\0') != std::string::npos) return Fail("bcrypt: password contains a NUL byte");
  return {};
}

// Zeroed as libcrypt asks; large (32 KiB), so it lives on the heap.
std::unique_ptr<crypt_data> NewCryptData() {
  return std::make_unique<crypt_data>();
}

}  // namespace

Result<std::string> generateHashPassword(const std::string& password) {
  auto hash = [&]() -> Result<std::string> {
    if (auto checked = CheckBcryptInput(password); !checked) return std::unexpected(checked.error());
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    const auto cost = static_cast<unsigned long>(GetStoreSettings().bcrypt_cost);
    if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting) == nullptr) {
      return Fail(std::string("bcrypt: ") + voq::internal::base::ErrnoText(errno));
    }
    auto data = NewCryptData();
    const char* hashed = crypt_r(password.c_str(), setting, data.get());
    if (hashed == nullptr || hashed[0] == '*') return Fail(std::string("bcrypt: ") + voq::internal::base::ErrnoText(errno));
    return std::string(hashed);
  }();
  if (!hash) spdlog::error("hash password: {}", hash.error().message());
  return hash;
}

bool CompareHashAndPassword(const std::string& hash, const std::string& password) {
  // Only bcrypt hashes count: libcrypt would also take the weak schemes it knows.
  if (!hash.starts_with("$2") || !CheckBcryptInput(password)) return false;
  auto data = NewCryptData();
  const char* hashed = crypt_r(password.c_str(), hash.c_str(), data.get());
  if (hashed == nullptr || hashed[0] == '*') return false;
  const std::size_t length = std::strlen(hashed);
  if (length != hash.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < length; ++i) difference |= static_cast<unsigned char>(hashed[i] ^ hash[i]);
  return difference == 0;
}

}  // namespace voq::corvane::sysman::users
