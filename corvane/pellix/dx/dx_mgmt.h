#pragma once
// The hub's single door to tag values. In dx mode every read goes live to the tag bus; otherwise
// reads come from the Cache, which the hub daemon fills from the bus's change callbacks. It also
// publishes, declares and deletes tags on the bus, and hands out change listeners.
//
// The hub may run with two tag clients: `tagf`, a provider client for reads, publishing and
// declarations, and `subscriber`, a subscribing client that carries the subscriptions and the
// change callback (a provider client never receives changes). Without a subscriber, `tagf` does
// both. Both clients belong to the caller and must outlive the manager.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/pellix/core/child_process.h"
#include "corvane/pellix/dx/cache.h"
#include "corvane/pellix/dx/hub_data.h"
#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "internal/task/task_group.h"
#include "internal/task/wait_group.h"
#include "vartek/tagf.h"

namespace voq::corvane::pellix::dx {

class DXMgmt final : public core::ChildProcess {
 public:
  // How often a listener in dx mode hears of each of its topics without a change.
  static constexpr std::chrono::milliseconds kDxRenotify{500};
  static constexpr std::size_t kListenerRoom = 128;

  DXMgmt(const voq::internal::task::ContextPtr& parent, bool dxMode, vartek::Tagf* tagf,
         vartek::Tagf* subscriber = nullptr);
  // Stops and joins the listener threads.
  ~DXMgmt() override;

  // Waits until the manager's context ends; its work runs in its callers' threads.
  void Start() override;
  // Cancels the manager's context and waits for the operations and listeners under way.
  void Stop() override;

  // Reads give empty results once the manager is stopped.
  [[nodiscard]] HubData ReadValue(const std::string& topic);
  [[nodiscard]] std::vector<HubData> BulkReadValue(const std::vector<std::string>& topics);
  // The type code: from the bus in dx mode (-1 when it cannot tell), else from the cached record
  // (0 for a topic that is not cached, -1 for a record that cannot be decoded).
  [[nodiscard]] std::int32_t ReadType(const std::string& topic);
  // The cached topics that contain the text anywhere; every one for the empty text.
  [[nodiscard]] std::vector<std::string> GetKeys(std::string_view text) const;
  [[nodiscard]] std::vector<HubData> ReadSourceValue(std::string_view text);

  void Update(const std::string& topic, std::string record) { cache_->Set(topic, std::move(record)); }
  void Notify(const std::string& topic) { cache_->Notify(topic); }

  // Bus operations do nothing and report no error once the manager is stopped.
  Result<> Publish(const std::string& topic, const vartek::Value* value, std::uint16_t code, std::uint64_t ts);
  Result<> Subscribe(std::string_view provider, std::string_view source, std::string_view tag);
  Result<> SetKey(const std::string& topic, std::uint16_t code);
  Result<> DelKey(const std::string& topic);
  // Installs the change callback of the subscribing client, replacing the previous one.
  void AddListener(vartek::OnTagCallback callback);

  // A channel of the names of changed topics (room for 128); closed when the caller's context or
  // the manager's ends.
  [[nodiscard]] std::shared_ptr<TopicChannel> ListenOnChange(const voq::internal::task::ContextPtr& caller,
                                                             const std::vector<std::string>& topics);

  // Shared with the change callbacks, which keep it alive while they run.
  [[nodiscard]] const std::shared_ptr<Cache>& cache() const { return cache_; }
  [[nodiscard]] bool dxMode() const { return dxMode_; }

 private:
  // Counts an operation in `wg_` unless the manager has stopped; the guard counts it down.
  class Operation {
   public:
    explicit Operation(DXMgmt& manager);
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    explicit operator bool() const { return entered_; }

   private:
    DXMgmt& manager_;
    bool entered_ = false;
  };

  [[nodiscard]] std::string dxReadValue(const std::string& topic);
  void RunListener(const voq::internal::task::ContextPtr& caller, std::int64_t id, std::vector<std::string> topics,
                   std::shared_ptr<TopicChannel> channel);
  [[nodiscard]] vartek::Tagf* subscribingClient() const { return subscriber_ != nullptr ? subscriber_ : tagf_; }

  voq::internal::task::ContextPtr ctx_;
  std::shared_ptr<Cache> cache_ = std::make_shared<Cache>();
  vartek::Tagf* tagf_;
  vartek::Tagf* subscriber_;
  const bool dxMode_;
  // Entering an operation and stopping exclude each other, so nothing enters once Stop waits.
  std::mutex enterLock_;
  voq::internal::task::WaitGroup wg_;
  voq::internal::task::TaskGroup listeners_;
};

[[nodiscard]] std::shared_ptr<DXMgmt> NewDXServer(const voq::internal::task::ContextPtr& parent, bool dxMode,
                                                  vartek::Tagf* tagf, vartek::Tagf* subscriber = nullptr);

}  // namespace voq::corvane::pellix::dx
