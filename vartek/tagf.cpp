/*
 * Passes calls to one bus client in one direction and its changes to a user callback in the other.
 * The factories create the client and register the Tagf's address with it; operations on the
 * client then load the handle and fail when it is null. A change enters at dxSubCallback, is split
 * and decoded by Deliver on the calling thread, and goes to the pool as a job. Delete takes the
 * handle away first, so later operations find none, and then ends the client and the pool.
 */
#include "vartek/tagf.h"

#include <array>
#include <string>

#include "internal/gofmt/gofmt.h"
#include "internal/plainlog/plainlog.h"
#include "vartek/dx_value.h"

namespace voq::vartek {
namespace {

using internal::gofmt::Sprintf;

std::string TopicOf(std::string_view prv, std::string_view src, std::string_view tag) {
  std::string topic;
  topic.reserve(prv.size() + src.size() + tag.size() + 2);
  topic.append(prv).append("/").append(src).append("/").append(tag);
  return topic;
}

}  // namespace

Tagf::Tagf() = default;

Tagf::~Tagf() {
  // Delete reports an error only for a missing handle, so its result is not needed here. Join also
  // runs when Delete came earlier or no client was ever made.
  if (client() != nullptr) (void)Delete();
  pool_.Join();
}

Result<std::unique_ptr<Tagf>> NewClient() {
  // The object exists before the client because its address becomes the client's user data;
  // returning the unique_ptr moves the pointer and not the object. If dx_new fails, it is
  // destroyed with a null handle.
  std::unique_ptr<Tagf> tagf(new Tagf());
  dx_t* client = dx_new(nullptr, dx_proxy_callback);
  if (client == nullptr) return Fail("create data exchange client failed");
  (void)dx_set_user_data(client, tagf.get());
  (void)dx_set_new_tag_notify(client, true);
  tagf->client_.store(client, std::memory_order_release);
  return tagf;
}

Result<std::unique_ptr<Tagf>> NewClientProv(std::string_view name) {
  std::unique_ptr<Tagf> tagf(new Tagf());
  // A string_view need not end in a zero byte, which a C string must; the topics below are copied
  // for the same reason.
  const std::string provider(name);
  dx_t* client = dx_new(provider.c_str(), nullptr);
  if (client == nullptr) return Fail("create data exchange client failed");
  (void)dx_set_user_data(client, tagf.get());
  tagf->client_.store(client, std::memory_order_release);
  return tagf;
}

Result<TagReading> Tagf::ReadTag(std::string_view topic) {
  dx_t* bus = client();
  if (bus == nullptr) return Fail("tag client not found");
  const std::string name(topic);
  std::array<std::uint8_t, kReadBufferSize> buffer;
  std::uint32_t size = 0;
  std::uint32_t code = 0;
  std::uint64_t ts = 0;
  if (get_topic(bus, name.c_str(), buffer.data(), kReadBufferSize, &size, &code, &ts) != 0) {
    return Fail("get_value fail");
  }
  auto value = DecodeDxValue(buffer.data(), static_cast<std::int32_t>(size), static_cast<std::uint16_t>(code));
  if (!value) return std::unexpected(value.error());
  return TagReading{std::move(*value), static_cast<std::uint16_t>(code), ts};
}

Result<> Tagf::Publish(std::string_view prv, std::string_view src, std::string_view tag, const Value* val,
                       std::uint16_t valType, std::uint64_t ts) {
  dx_t* bus = client();
  if (bus == nullptr) return Fail("tag client not found");
  if (prv.empty() || src.empty() || tag.empty()) return Fail("invalid mod/src/tag name");
  if (val == nullptr) return Fail("invalid tag value");
  const std::string topic = TopicOf(prv, src, tag);
  DxBytes bytes = EncodeDxValue(*val, valType);
  if (bytes.count() == 0) return Fail("EncodeDxValue fail");
  if (ts == 0) ts = dx_get_timestamp_us();
  // For some codes the bytes lie inside *val, so *val must not change until this call returns.
  const int ret = pub_topic(bus, topic.c_str(), bytes.data(), bytes.count(), valType, ts);
  FreeDxValue(bytes);
  if (ret == 0) return {};
  if (ret == -2) return Fail("pub_topic fail, tag type mismatch");
  return Fail(Sprintf("pub_topic fail, ret=%d", ret));
}

Result<> Tagf::SetTagType(std::string_view topic, std::uint16_t valType) {
  dx_t* bus = client();
  if (bus == nullptr) return Fail("tag client not found");
  const std::string name(topic);
  const int ret = set_topic_type(bus, name.c_str(), valType);
  if (ret != 0) return Fail(Sprintf("set_topic_type fail, ret=%d", ret));
  return {};
}

std::int32_t Tagf::GetTagType(std::string_view topic) {
  dx_t* bus = client();
  if (bus == nullptr) return -1;
  const std::string name(topic);
  std::uint32_t code = 0;
  if (get_topic_type(bus, name.c_str(), &code) != 0) return -1;
  return static_cast<std::int32_t>(code);
}

Result<> Tagf::DelTag(std::string_view topic) {
  dx_t* bus = client();
  if (bus == nullptr) return Fail("tag client not found");
  const std::string name(topic);
  const int ret = del_topic(bus, name.c_str());
  if (ret != 0) return Fail(Sprintf("del_topic fail, ret=%d", ret));
  return {};
}

Result<> Tagf::Subscribe(std::string_view prv, std::string_view src, std::string_view tag) {
  dx_t* bus = client();
  if (bus == nullptr) return Fail("tag client not found");
  // The parts are joined as given, without Publish's test for empty ones; UnSubscribe with the
  // same three parts builds the same topic.
  const std::string topic = TopicOf(prv, src, tag);
  if (dx_sub_topic(bus, topic.c_str()) != 0) return Fail(Sprintf("dx_sub_topic(%s) fail", topic));
  return {};
}

Result<> Tagf::UnSubscribe(std::string_view prv, std::string_view src, std::string_view tag) {
  dx_t* bus = client();
  if (bus == nullptr) return Fail("tag client not found");
  const std::string topic = TopicOf(prv, src, tag);
  if (dx_unsub_topic(bus, topic.c_str()) != 0) return Fail(Sprintf("dx_unsub_topic(%s) fail", topic));
  return {};
}

Result<> Tagf::SubscribeCallback(OnTagCallback ontag) {
  if (client() == nullptr) return Fail("tag client not found");
  // An empty ontag leaves this null, and the swap then switches delivery off. It is declared
  // before the lock and so dies after the unlock: an old callback whose destructor calls this
  // method cannot deadlock. Jobs already queued hold their own reference and still run the old
  // callback.
  std::shared_ptr<const OnTagCallback> callback;
  if (ontag) callback = std::make_shared<const OnTagCallback>(std::move(ontag));
  std::lock_guard lock(ontag_mutex_);
  ontag_.swap(callback);  // the old one is released after the lock, outside it
  return {};
}

Result<> Tagf::Delete() {
  // The exchange gives the handle to one caller alone, so the client is destroyed once; a second
  // call gets the error at once and does not wait for running callbacks.
  dx_t* bus = client_.exchange(nullptr, std::memory_order_acq_rel);
  if (bus == nullptr) return Fail("tag client not found");
  // Closed first: a bus thread that waits for room in the queue must not hold up the end of the
  // client (the bus may wait for that thread while the client is destroyed).
  pool_.Close();
  (void)dx_tags_destroy(bus);
  (void)dx_destroy(bus);
  // Callers release what their callback uses once the client is gone, so no callback may start
  // (or still run) after this returns.
  pool_.Stop();
  return {};
}

std::vector<std::string> Tagf::GetAllTags() {
  std::vector<std::string> topics;
  char* text = get_topic_list();
  if (text == nullptr) return topics;
  std::string_view all(text);
  while (!all.empty()) {
    const auto end = all.find('\n');
    topics.emplace_back(all.substr(0, end));
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 1);
    // A closing line break counts as one more, empty entry: the letter a and a line break give two
    // entries, while an empty text gives none.
    if (all.empty()) topics.emplace_back();
  }
  free_topic_list(text);
  return topics;
}

void Tagf::DumpDict(std::string_view name) {
  dx_t* bus = client();
  if (bus == nullptr) return;
  internal::plainlog::Print(Sprintf("=== %s START ===", name));
  dx_dump_dict(bus);
  internal::plainlog::Print(Sprintf("=== %s END ===", name));
}

std::shared_ptr<Tag> Tagf::Get(std::string_view, std::string_view, std::string_view) {
  return nullptr;
}

std::vector<Tag> Tagf::TagList() {
  return {};
}

void Tagf::Deliver(const char* topic, const void* data, std::int32_t size, std::uint16_t valType, std::uint64_t ts) {
  std::array<std::string_view, 3> parts;
  std::string_view rest(topic);
  // A topic p/s has too few parts and is dropped. p/s/t/x is delivered with tag t, since the third
  // round keeps what stands before the next slash and leaves the rest.
  for (std::size_t n = 0; n < parts.size(); ++n) {
    const auto end = rest.find('/');
    if (end == std::string_view::npos) {
      if (n < parts.size() - 1) return;  // fewer than three parts
      parts[n] = rest;
      break;
    }
    parts[n] = rest.substr(0, end);
    rest.remove_prefix(end + 1);
  }
  auto value = DecodeDxValue(data, size, valType);
  if (!value) return;
  std::shared_ptr<const OnTagCallback> callback;
  {
    // The lock covers just the copy of the pointer: Submit may wait for room in the queue, and
    // SubscribeCallback must not be held up by that.
    std::lock_guard lock(ontag_mutex_);
    callback = ontag_;
  }
  if (!callback) return;
  // The parts are views into topic, so the job takes strings of its own and needs nothing from the
  // bus after this returns. Being mutable lets it move val into the callback instead of copying
  // it.
  pool_.Submit([callback, prv = std::string(parts[0]), src = std::string(parts[1]), tag = std::string(parts[2]),
                val = std::move(*value), valType,
                ts]() mutable { (*callback)(prv, src, tag, std::move(val), valType, ts); });
}

}  // namespace voq::vartek

extern "C" void dxSubCallback(void* user_data, const char* topic, const void* data, int32_t size, uint16_t type,
                              uint64_t timestamp) {
  // A string_view cannot be made from a null topic, so that is refused here; null data may pass,
  // because DecodeDxValue handles it.
  if (user_data == nullptr || topic == nullptr) return;
  try {
    static_cast<voq::vartek::Tagf*>(user_data)->Deliver(topic, data, size, type, timestamp);
  } catch (...) {
    // A change that cannot be copied (out of memory) is dropped; nothing may unwind into the bus.
  }
}
