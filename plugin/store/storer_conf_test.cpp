// Decoding the store setting: what the routes and the setting files hand the decoder, including
// the inputs that once took the daemon down.
#include "plugin/store/storer_conf.h"

#include <gtest/gtest.h>

#include <limits>

namespace voq::plugin::store {
namespace {

TEST(StorerConfTest, DecodesOverTheBaseAndRefusesWhatIsNotOneSetting) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: decodes
    bool decodes = error.empty();
  };
  using namespace std::string_literals;
  for (const auto& c : std::vector<Case>{
           {"a setting", R"({"enable":true,"DESIREDdiskCacheSizeMB":3,"other":1})", ""},
           {"a number past a double", R"({"desiredDiskCacheSizeMB":1e400})", "number overflow parsing '1e400'"},
           {"past a double where no key reads it", R"({"unknown":-1e400})", "number overflow parsing '-1e400'"},
           {"a trailing NUL", "{\"enable\":true}\0"s, "invalid character '\\x00' after top-level value"},
           {"a NUL before a second value", "{}\0{\"enable\":true}"s, "invalid character '\\x00' after top-level value"},
           {"a NUL inside the value", "{\"enable\":\0true}"s, "", false},
           {"a byte-order mark", "\xEF\xBB\xBF{\"enable\":true}",
            "invalid character 'ï' looking for beginning of value"},
           {"a cache size past 64 bits", R"({"desiredDiskCacheSizeMB":9300000000000000000000})",
            "json: cannot unmarshal number 9.3e+21 into Go struct field StorerConfEntry.desiredDiskCacheSizeMB of type "
            "int"},
           {"a huge cache size", R"({"desiredDiskCacheSizeMB":9300000000000})", ""},
           {"nothing", "  ", "unexpected end of JSON input"},
           // null empties what may be empty and is no value of a switch, a number or a text.
           {"no disks and no resend pause", R"({"enable":true,"disks":null,"sendDelayMillsecond":null})", ""},
           {"a switch of null", R"({"enable":null,"targetDiskName":"System"})",
            "json: cannot unmarshal null into Go struct field StorerConfEntry.enable of type bool"},
           {"a cap of null", R"({"desiredDiskCacheSizeMB":null})",
            "json: cannot unmarshal null into Go struct field StorerConfEntry.desiredDiskCacheSizeMB of type int"},
           {"a disk name of null", R"({"targetDiskName":null})",
            "json: cannot unmarshal null into Go struct field StorerConfEntry.targetDiskName of type string"},
       }) {
    SCOPED_TRACE(c.name);
    const auto conf = ParseStorerConf(c.text, DefaultStorerConf());
    if (c.decodes) {
      ASSERT_TRUE(conf) << conf.error().message();
      continue;
    }
    ASSERT_FALSE(conf) << "a setting cut short is no setting";
    if (!c.error.empty()) {
      EXPECT_EQ(conf.error().message(), c.error);
    }
  }
  const auto conf = ParseStorerConf(R"({"enable":true,"DESIREDdiskCacheSizeMB":9300000000000})", DefaultStorerConf());
  ASSERT_TRUE(conf);
  EXPECT_TRUE(conf->Enable);
  EXPECT_EQ(conf->DesiredDiskCacheSizeMB, 9'300'000'000'000) << "taken as sent; the engine saturates its cap";
  EXPECT_EQ(conf->TimeToLiveSec, 7200) << "the base's value";
}

// What a setting means decides what it may hold: the cap is the most the database keeps, the delay a
// pause between two re-sent messages, and a time to live of 0 or below keeps rows for ever.
TEST(StorerConfTest, RefusesValuesThatMakeNoSenseAndNamesTheKey) {
  struct Case {
    std::string name;
    std::string text;
    bool over_defaults;  // a setting file reads over the defaults, a route's body over nothing
    std::string key;     // empty: taken
  };
  for (const auto& c : std::vector<Case>{
           {"a negative cap, enabled", R"({"enable":true,"desiredDiskCacheSizeMB":-1})", false,
            "desiredDiskCacheSizeMB"},
           {"a negative cap, disabled", R"({"enable":false,"desiredDiskCacheSizeMB":-1})", false,
            "desiredDiskCacheSizeMB"},
           {"the lowest cap, in a file", R"({"enable":true,"desiredDiskCacheSizeMB":-9223372036854775808})", true,
            "desiredDiskCacheSizeMB"},
           {"a cap of 0 keeps nothing", R"({"enable":true,"desiredDiskCacheSizeMB":0})", false,
            "desiredDiskCacheSizeMB"},
           {"an enabled body without a cap", R"({"enable":true,"targetDiskName":"Data"})", false,
            "desiredDiskCacheSizeMB"},
           {"switching off names no cap", R"({"enable":false})", false, ""},
           {"a file without a cap has the default", R"({"enable":true})", true, ""},
           {"the smallest cap", R"({"enable":true,"desiredDiskCacheSizeMB":1})", false, ""},
           {"a negative delay", R"({"desiredDiskCacheSizeMB":10,"sendDelayMillsecond":-5})", true,
            "sendDelayMillsecond"},
           {"no delay", R"({"enable":true,"desiredDiskCacheSizeMB":10,"sendDelayMillsecond":0})", false, ""},
           {"no expiry, negative", R"({"enable":true,"desiredDiskCacheSizeMB":10,"timeToLiveSec":-1})", false, ""},
           {"no expiry, 0", R"({"enable":true,"desiredDiskCacheSizeMB":10,"timeToLiveSec":0})", true, ""},
       }) {
    SCOPED_TRACE(c.name);
    const auto conf = ParseStorerConf(c.text, c.over_defaults ? DefaultStorerConf() : StorerConfEntry{});
    if (c.key.empty()) {
      EXPECT_TRUE(conf) << conf.error().message();
    } else {
      ASSERT_FALSE(conf);
      EXPECT_NE(conf.error().message().find(c.key), std::string::npos) << conf.error().message();
    }
  }
}

}  // namespace
}  // namespace voq::plugin::store
