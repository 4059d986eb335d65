/*
 * Turns tag records into JSON items, merges them into one buffer object and serialises that as a
 * message body. InputItems filters or gathers records, or makes items of them with the jq format
 * or the built-in layout; Append merges an item into lastmap, Bytes writes the buffer out,
 * PreSendHandle may reshape the body and Out passes it on. Init has to run before the first
 * record, as it compiles the formats and makes lastmap an object. The gathered latest records have
 * their own mutex; lastmap and lastData have none here and rely on the control's lock.
 */
#include "internal/messages/output/json_format.h"

#include <cstdio>
#include <exception>
#include <string_view>

#include "internal/gofmt/json_encode.h"
#include "internal/base/text.h"
#include "internal/jq/runner.h"

namespace voq::internal::messages::output {
namespace {

// Identifies a tag in both DataMem and latest; the extra 2 in the reservation is for the commas.
std::string TagKey(const tagservice::TagfResponse& record) {
  std::string key;
  key.reserve(record.PrvdName.size() + record.SrcName.size() + record.TagName.size() + 2);
  key += record.PrvdName;
  key += ',';
  key += record.SrcName;
  key += ',';
  key += record.TagName;
  return key;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  // Shifts the count to start at 0000-03-01, so that a leap day is the last day of its year. Day 0
  // becomes 719468: era 4, day 135080 of the era, year 369 of it, day 306 of the year, mp 10,
  // hence 1 January, and 369 + 1600 + 1 = 1970.
  days += 719468;
  // An era is 400 years or 146097 days. Division truncates toward zero, so negative counts are
  // moved down first to get the floor.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, hence the added 1.
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

// For 86401999999 the parts are 86401 seconds and 999 milliseconds, then day 1 and second 1, which
// gives 1970-01-02T00:00:01.999Z.
std::string UpdateTimeStamp(std::uint64_t microseconds) {
  const std::uint64_t seconds = microseconds / 1000000;
  const auto milliseconds = static_cast<unsigned>((microseconds / 1000) % 1000);
  const auto days = static_cast<std::int64_t>(seconds / 86400);
  const auto second_of_day = static_cast<unsigned>(seconds % 86400);
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilFromDays(days, year, month, day);
  char buffer[48];
  const int n = std::snprintf(buffer, sizeof(buffer), "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ",
                              static_cast<long long>(year), month, day, second_of_day / 3600,
                              (second_of_day / 60) % 60, second_of_day % 60, milliseconds);
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Merging {"a":[2],"b":3} into {"a":[1],"b":2} gives {"a":[1,2],"b":3}, or {"a":[2],"b":3} with
// replace_lists. Members found only in the buffer stay.
void MergeInto(AppendDataType& buffer, const AppendDataType& item, bool replace_lists) {
  for (const auto& [key, value] : item.items()) {
    auto found = buffer.find(key);
    if (found == buffer.end()) {
      buffer.emplace(key, value);
    } else if (found->is_object() && value.is_object()) {
      MergeInto(*found, value, replace_lists);
    } else if (found->is_array() && value.is_array() && !replace_lists) {
      found->insert(found->end(), value.begin(), value.end());
    } else {
      *found = value;
    }
  }
}

bool SameValue(const nlohmann::json& a, const nlohmann::json& b) {
  // nlohmann keeps signed, unsigned and floating-point numbers as separate kinds, so a signed 1
  // and an unsigned 1 differ as well.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!SameValue(a[i], b[i])) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Both objects keep their keys sorted, so equal ones line up pairwise whatever order they
      // were filled in.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !SameValue(ia.value(), ib.value())) return false;
      }
      return true;
    }
    default:
      // Same kind: nlohmann compares like with like (NaN differs from itself).
      return a == b;
  }
}

// SendoutControl gets *this before formatInterface and the members of this class are built, so its
// constructor may keep the reference but must not call through it.
JSON::JSON(FlushDataFunc flush, util::Entry log, group::ConfEntry conf, std::chrono::nanoseconds time_unit)
    : SendoutControl(std::move(conf), std::move(log), *this, time_unit), flushFunc(std::move(flush)) {}

// The members are destroyed right after this body and the base classes later still, so a stop left
// to the base destructor would come too late for threads that use them.
JSON::~JSON() {
  (void)Stop();
}

void JSON::Init() {
  lastmap = AppendDataType::object();
  // A format of white space only is the built-in layout.
  const std::string_view trimmed = base::TrimSpace(Conf.Format);
  if (!trimmed.empty()) {
    std::string program = Conf.Format;
    // A format such as [.value] becomes map( { data: [.value] } ). Each result is then an object
    // that MergeInto can handle, and Bytes takes the list out again.
    if (trimmed.front() == '[') {
      extractDataArr = true;
      program = "{ data: " + Conf.Format + " }";
    }
    auto compiled = jq::VM::New("map( " + program + " )");
    if (compiled) {
      formater = std::move(*compiled);
    } else {
      Log.Errorf("compile jq group format failed, err:%s", compiled.error().message());
    }
  }
  // Without a compiled send-out format, also after a failed compile, flushFormater stays null and
  // PreSendHandle returns bodies unchanged.
  if (Conf.SendOutFormat && !Conf.SendOutFormat->empty()) {
    auto compiled = jq::VM::New(*Conf.SendOutFormat);
    if (compiled) {
      flushFormater = std::move(*compiled);
    } else {
      Log.Errorf("compile jq sendout format failed, err:%s", compiled.error().message());
    }
  }
}

void JSON::Deinit() {
  if (formater) (void)formater->Close();
  if (flushFormater) (void)flushFormater->Close();
}

// Compares with the last value seen, also within one batch: a new tag's values 1, 1, 2, 1 pass as
// 1, 2, 1. A dropped record still updates the stored time.
std::optional<std::vector<tagservice::TagfResponse>> JSON::onChange(std::vector<tagservice::TagfResponse> records) {
  std::vector<tagservice::TagfResponse> passed;
  passed.reserve(records.size());
  for (auto& record : records) {
    std::string key = TagKey(record);
    auto found = DataMem.find(key);
    if (found != DataMem.end() && SameValue(found->second.Value, record.Value)) {
      found->second.Ts = record.Ts;
      continue;
    }
    // Copies the value into DataMem before the next line moves the record away.
    DataMem.insert_or_assign(std::move(key), dataRecord{record.Ts, record.Value});
    passed.push_back(std::move(record));
  }
  if (passed.empty()) return std::nullopt;
  return passed;
}

std::optional<std::vector<AppendDataType>> JSON::InputItems(std::vector<tagservice::TagfResponse> records,
                                                            bool sampling, const task::ContextPtr& context) {
  // The change filter runs before the gathering, so an unchanged value does not reach latest.
  // Without sampling both steps are skipped; records taken out of latest would otherwise be
  // gathered again.
  if (sampling && Conf.OnChange) {
    auto passed = onChange(std::move(records));
    if (!passed) return std::nullopt;
    records = std::move(*passed);
  }
  if (sampling && latestEnable.load()) {
    std::lock_guard guard(latestMutex_);
    // std::move is only a cast here; the record moves inside insert_or_assign, after TagKey has
    // read its names. A later record of the same tag replaces the earlier one.
    for (auto& record : records) latest.insert_or_assign(TagKey(record), std::move(record));
    return std::nullopt;
  }
  if (formater) return formatted(records, context);
  if (records.empty()) return std::nullopt;
  return builtIn(records);
}

std::optional<std::vector<AppendDataType>> JSON::formatted(const std::vector<tagservice::TagfResponse>& records,
                                                           const task::ContextPtr& context) {
  // A format that crashes, loops or grows costs this batch only: its run ends at the helper's
  // budget, or when the group stops.
  const jq::Output out = formater->Apply(tagservice::RecordsJSON(records), context);
  if (out.Err && out.Err->code() == jq::kCanceled) {
    // The group is stopping: no failure of the format, and no reason to alarm anyone.
    Log.Debugf("format ended by the group's stop: %s", out.Err->message());
    return std::nullopt;
  }
  if (out.Err) {
    Log.Errorf("format apply error: %s", out.Err->message());
    return std::nullopt;
  }
  // With exceptions off, a text that does not parse comes back as a discarded value and yields no
  // items.
  nlohmann::json result = nlohmann::json::parse(out.Text, nullptr, false);
  if (result.is_discarded() || !result.is_array()) return std::nullopt;
  std::vector<AppendDataType> items;
  items.reserve(result.size());
  for (auto& element : result) {
    // A null is skipped, while another non-object ends the loop and keeps what came before:
    // [{"a":1},null,{"b":2},5,{"c":3}] gives two items.
    if (element.is_null()) continue;
    if (!element.is_object()) break;
    // Numbers come back from a format as floating-point values, whatever they looked like.
    gofmt::NumbersToFloat(element);
    items.push_back(std::move(element));
  }
  return items;
}

// Makes one item per record, nested by provider, source and tag name, with a one-element "values"
// list. Two records of a tag become two list entries once Append has merged them.
std::vector<AppendDataType> JSON::builtIn(const std::vector<tagservice::TagfResponse>& records) const {
  std::vector<AppendDataType> items;
  items.reserve(records.size());
  for (const auto& record : records) {
    AppendDataType value = AppendDataType::object();
    value["updateTimeStamp"] = UpdateTimeStamp(record.Ts);
    value["value"] = record.Value;
    AppendDataType tag = AppendDataType::object();
    tag["values"] = AppendDataType::array({std::move(value)});
    AppendDataType item = AppendDataType::object();
    // Indexing a null value turns it into an object, so the missing levels are created on the way.
    item["tags"][record.PrvdName][record.SrcName][record.TagName] = std::move(tag);
    items.push_back(std::move(item));
  }
  return items;
}

bool JSON::InputItemCheck(AppendDataType& /*item*/, bool /*reinsert*/) {
  return true;
}

Result<> JSON::Append(const AppendDataType& item) {
  if (!item.is_object()) return Fail("cannot merge a " + std::string(item.type_name()) + " into the buffer");
  // While latest values are gathered, lists are replaced, so in the built-in layout a tag keeps
  // just its newest entry.
  MergeInto(lastmap, item, latestEnable.load());
  return {};
}

FlushDataType JSON::Bytes() {
  const nlohmann::json* value = &lastmap;
  if (extractDataArr) {
    const auto data = lastmap.find("data");
    // Nothing has been merged yet; the empty body counts as empty in IsEmpty, just as "{}" does.
    if (data == lastmap.end()) return {};
    value = &*data;
  }
  // The buffer only grows between sends: the last measured body is a good first size.
  FlushDataType body;
  body.reserve(static_cast<std::size_t>(lastDataLen_.load()) + 4096);
  gofmt::AppendJSON(*value, body);
  return body;
}

FlushDataType JSON::GetFlushData(bool use_last) {
  if (use_last) return lastData;
  return Bytes();
}

std::vector<tagservice::TagfResponse> JSON::GetLatestRecord() {
  std::map<std::string, tagservice::TagfResponse, std::less<>> taken;
  {
    std::lock_guard guard(latestMutex_);
    // Swapping keeps the lock short and leaves latest empty for the next round, so a record is
    // taken once.
    taken.swap(latest);
  }
  std::vector<tagservice::TagfResponse> records;
  records.reserve(taken.size());
  for (auto& [key, record] : taken) records.push_back(std::move(record));
  return records;
}

bool JSON::IsEmpty(const FlushDataType& body) const {
  // Two bytes cover "{}" and "[]", the serialised forms of an empty buffer.
  return body.size() <= 2;
}

bool JSON::IsFull(const FlushDataType& body) const {
  // A body that together with the reserve exactly meets the limit still fits.
  return static_cast<std::int64_t>(body.size()) + kEnvelopeReserve > sizeLimit_.load();
}

void JSON::Out(const FlushDataType& body) {
  if (flushFunc) flushFunc(body);
}

// A cancelled run yields an empty body, any other failure the body as it came in, and success the
// format's text.
FlushDataType JSON::PreSendHandle(FlushDataType body, const task::ContextPtr& context) {
  if (!flushFormater) return body;
  jq::Output out = flushFormater->Apply(body, context);
  if (out.Err && out.Err->code() == jq::kCanceled) {
    // The group is stopping: its buffer is dropped, and this body with it. Sent as it was, it would
    // reach the cloud unformatted, which the group's readers never asked for.
    Log.Debug("sendout format ended by the group's stop, body dropped");
    return {};
  }
  if (out.Err) {
    Log.Errorf("sendout format apply error: %s", out.Err->message());
    return body;
  }
  // The explicit move is needed because a member of a local is not moved implicitly on return.
  return std::move(out.Text);
}

void JSON::Reset() {
  // lastDataLen_ is left alone, so Bytes keeps its size estimate for the next buffer.
  lastmap = AppendDataType::object();
  lastData.clear();
}

void JSON::SaveLastData(FlushDataType body) {
  // The length has to be read before the body is moved from.
  lastDataLen_.store(static_cast<std::int64_t>(body.size()));
  lastData = std::move(body);
}

std::unique_ptr<Service> JSONNewWithTimeUnit(FlushDataFunc flush, util::Entry log, const group::ConfEntry& conf,
                                             std::chrono::nanoseconds time_unit) {
  auto service = std::make_unique<JSON>(std::move(flush), std::move(log), conf, time_unit);
  // The constructor does not call Init, so a JSON object created elsewhere needs this call before
  // use.
  service->Init();
  return service;
}

std::unique_ptr<Service> JSONNew(FlushDataFunc flush, util::Entry log, const group::ConfEntry& conf) {
  return JSONNewWithTimeUnit(std::move(flush), std::move(log), conf, std::chrono::seconds(1));
}

}  // namespace voq::internal::messages::output
