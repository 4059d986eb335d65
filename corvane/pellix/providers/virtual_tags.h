#pragma once
// The virtual tags: tags that exist only because a user or an application defined them, under
// the provider "virtual". Their definitions are kept in memory and in the virtual tags file; the
// module that accepts them validates them.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/pellix/model/tag.h"
#include "corvane/pellix/providers/logger.h"
#include "internal/errors/error.h"

namespace voq::corvane::pellix::providers {

class VirtualTagIface {
 public:
  virtual ~VirtualTagIface() = default;
  [[nodiscard]] virtual Result<> Add(const model::Tag& tag) = 0;
  [[nodiscard]] virtual Result<> Delete(const model::Tag& tag) = 0;
  [[nodiscard]] virtual std::vector<model::Tag> GetTagList() = 0;
  [[nodiscard]] virtual int Len() = 0;
  [[nodiscard]] virtual Result<> Update(const model::Tag& tag) = 0;
};

class Virtual final : public VirtualTagIface {
 public:
  // Loads the virtual tags file of the hub's defaults (created holding {} when missing).
  explicit Virtual(Logger log);

  // "<provider> key is preserved for internal use" for a reserved provider; "tag existed".
  Result<> Add(const model::Tag& tag) override;
  // Only the provider, source and tag name are used. "tag not exist" when it is not stored.
  Result<> Delete(const model::Tag& tag) override;
  std::vector<model::Tag> GetTagList() override;
  int Len() override;
  // "tag not exist" when it is not stored.
  Result<> Update(const model::Tag& tag) override;

 private:
  // Rewrites the whole file; called with the lock held, so the file always gets a whole state.
  void updateConfig();

  Logger log_;
  std::mutex mutex_;
  std::map<std::string, model::Tag> list_;
};

// The process-wide provider, made by the first call (without a logger, an info-level one with the
// origin "pellix/virtual"); later calls return it and ignore their logger.
[[nodiscard]] std::shared_ptr<Virtual> NewVirtualTagMgr(std::optional<Logger> logger);

}  // namespace voq::corvane::pellix::providers
