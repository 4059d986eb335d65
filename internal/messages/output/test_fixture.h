/*
 * Builds test inputs with fixed defaults, so that a test names just the fields it cares about.
 * Record and Conf fill in plain structs, and Logs ties a logger to a sink whose lines the test can
 * search.
 */
#pragma once
// Shared by the output service's tests: records, configurations and a logger whose lines can be
// read back.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/messages/group/conf_entry.h"
#include "internal/messages/tagservice/tagf_response.h"
#include "internal/util/log.h"
#include "testing/support/support.h"

namespace voq::internal::messages::output::testing {

// The default ts is in microseconds with a fraction below the second (1700000000 s and 123456 µs),
// so a result cut to whole seconds differs from it.
inline tagservice::TagfResponse Record(const std::string& tag, nlohmann::json value, std::uint64_t ts = 1700000000123456,
                                       const std::string& provider = "p", const std::string& source = "s") {
  tagservice::TagfResponse record;
  record.PrvdName = provider;
  record.SrcName = source;
  record.TagName = tag;
  record.Value = std::move(value);
  record.Ts = ts;
  record.Type = "string";
  return record;
}

inline group::ConfEntry Conf(const std::string& mode, const std::string& sampling = "allValues") {
  group::ConfEntry conf;
  conf.ID = 1;
  conf.Topic = "t";
  conf.Threshold.Mode = mode;
  conf.SamplingMode = sampling;
  // Derived from the sampling argument so that the two fields agree: "latestChangedValues" gives
  // true, the default "allValues" false.
  conf.OnChange = sampling == "allChangedValues" || sampling == "latestChangedValues";
  conf.Enable = true;
  conf.Threshold.SetMaxSize("voq-1");
  return conf;
}

struct Logs {
  std::shared_ptr<::voq::testing::support::LogLines> lines = std::make_shared<::voq::testing::support::LogLines>();
  // Must stay declared after lines: members are initialised in order of declaration, and the
  // logger takes that sink.
  util::Entry log = util::LogNewWithSink(lines, true).WithField("origin", "message-group:voq-1:1");
  bool Contains(const std::string& text) const { return lines->Contains(text); }
};

}  // namespace voq::internal::messages::output::testing
