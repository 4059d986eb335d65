/*
 * Checks how the combined provider object orders its lists, restricts maintenance to virtual tags
 * and guards direct access, using real backends over a fake platform. A test that needs a protocol
 * service sets it up before building the providers, so that its registration file is already
 * there. The requests recorded by that service show which operations stay local and which go out.
 */
#include "corvane/pellix/providers/providers.h"

#include <gtest/gtest.h>

#include "corvane/pellix/providers/hub_test_fixture.h"

namespace voq::corvane::pellix::providers {
namespace {

using testing::HubTest;
using testing::MakeAccess;
using testing::MakeTag;
namespace fake = voq::testing::fakeplatform;

class ProvidersTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    client_ = std::move(*vartek::NewClientProv("pellix"));
  }
  // The providers hold a plain pointer to the client, so they are released before it, and both go
  // before the base fixture is taken down.
  void TearDown() override {
    providers_.reset();
    client_.reset();
    HubTest::TearDown();
  }
  // The reference is backed by the fixture's member and lasts until the next call or the teardown.
  Providers& Make() {
    const auto log = log_.Entry("pellix/providers");
    providers_ = std::make_shared<Providers>(std::make_shared<DevDB>(log, client_.get()),
                                             std::make_shared<Virtual>(log), std::make_shared<FieldbusCtrl>(log, ctx_));
    return *providers_;
  }
  // A protocol service serving the provider "dev" with these tags and a read method.
  fake::ScriptedService& DeviceProtocol(const std::string& tagsJson) {
    auto& service = StartProtocolService("dev");
    service.script("GET", "/tags", fake::Answer::Json(200, R"({"data":)" + tagsJson + "}"));
    service.script("PUT", "/read", fake::Answer::Json(200, R"({"v":1})"));
    // The registration also claims "virtual", which lets a test see that name come from two
    // sources.
    WriteRegistrationFile("dev.json",
                          R"({"protocolName":"dev","domainName":")" + service.address() +
                              R"(","providers":["dev","virtual"],"methods":{"tag-list":"tags","direct-read":"read"}})");
    return service;
  }

  std::unique_ptr<vartek::Tagf> client_;
  std::shared_ptr<Providers> providers_;
};

TEST_F(ProvidersTest, NothingKnownMeansNoProviders) {
  EXPECT_TRUE(Make().GetProviders().empty());
}

TEST_F(ProvidersTest, ListsComeFromTheirProvidersInOrder) {
  auto& service = DeviceProtocol(
      R"([{"prvdName":"dev","srcName":"s","tagName":"d"},{"prvdName":"other","srcName":"s","tagName":"o"}])");
  auto& providers = Make();
  model::SystemTag load;
  // Assigns only the Tag part of the system tag and leaves its other fields at their defaults.
  static_cast<model::Tag&>(load) = MakeTag("system", "cpu", "load", "r");
  providers.GetSystemTagsDB()->AddSystemTags({load}, nullptr);
  ASSERT_TRUE(providers.AddTag(MakeTag("virtual", "v", "x")));

  // Listing virtual tags must not contact the protocol service, so this is checked before the full
  // listing does.
  EXPECT_TRUE(providers.GetTagList("virtual").size() == 1 && service.routes().requests().empty());
  const auto all = providers.GetTagList("");
  ASSERT_EQ(all.size(), 4U);
  EXPECT_EQ(all[0].PrvdName, "system");
  EXPECT_EQ(all[1].PrvdName, "dev");
  EXPECT_EQ(all[2].PrvdName, "other");
  EXPECT_EQ(all[3].PrvdName, "virtual");
  // One full listing costs one request to the service.
  EXPECT_EQ(service.routes().requests("GET", "/tags").size(), 1U);
  const auto dev = providers.GetTagList("dev");
  // The service also reports a tag of "other"; filtering goes by the provider in each tag, not by
  // the service that sent it.
  ASSERT_EQ(dev.size(), 1U);
  EXPECT_EQ(dev[0].TagName, "d");
  // "virtual" appears twice, once for the existing virtual tag and once from the registration.
  EXPECT_EQ(providers.GetProviders(), (std::vector<std::string>{"system", "virtual", "dev", "virtual"}));
}

TEST_F(ProvidersTest, OnlyVirtualTagsAreMaintainedHere) {
  auto& providers = Make();
  EXPECT_EQ(providers.AddTag(MakeTag("system", "s", "t")).error(), Error("invalid provider: system"));
  EXPECT_EQ(providers.UpdateTag(MakeTag("dev", "s", "t")).error(), Error("invalid provider: dev"));
  // An empty provider is refused like any other foreign one, leaving nothing after the colon.
  EXPECT_EQ(providers.DeleteTag(MakeTag("", "s", "t")).error(), Error("invalid provider: "));
  EXPECT_EQ(providers.GetTagList("virtual").size(), 0U);
  EXPECT_EQ(providers.GetTag("virtual", "s", "t").error(), model::ErrTagNotExist);
}

TEST_F(ProvidersTest, ReadsCheckTheProviderAndTheTagsAccessFirst) {
  auto& service = DeviceProtocol(R"([{"prvdName":"dev","srcName":"s","tagName":"wo","access":"w"},)"
                                 R"({"prvdName":"dev","srcName":"s","tagName":"ro","access":"r"}])");
  auto& providers = Make();
  EXPECT_EQ(providers.ReadTag(MakeAccess("system", "cpu", "load")).error, Error("invalid provider (system)"));
  // Not even the tag list was requested, which shows that the system provider is refused before
  // the lookup.
  EXPECT_TRUE(service.routes().requests().empty());

  EXPECT_EQ(providers.ReadTag(MakeAccess("dev", "s", "nope")).error, model::ErrTagNotExist);
  EXPECT_EQ(providers.ReadTag(MakeAccess("dev", "s", "wo")).error,
            Error("wrong access type (w), shoubld be readable (r, rw)"));
  // The lookups did reach the service, but neither the missing tag nor the write-only one led to a
  // read.
  EXPECT_TRUE(service.routes().requests("PUT", "/read").empty());
  EXPECT_EQ(providers.WriteTag(MakeAccess("dev", "s", "ro")).error,
            Error("wrong access type (r), shoubld be writable (w, rw)"));
  const auto read = providers.ReadTag(MakeAccess("dev", "s", "ro"));
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.bytes, R"({"v":1})");
}

// The tag is found and passes the access check, but the read still needs a registration that lists
// "virtual". None exists here, so the error comes from the protocol controller and not from the
// lookup.
TEST_F(ProvidersTest, AVirtualTagIsReadOnlyThroughAProtocolServingVirtual) {
  auto& providers = Make();
  ASSERT_TRUE(providers.AddTag(MakeTag("virtual", "v", "x")));
  EXPECT_EQ(providers.ReadTag(MakeAccess("virtual", "v", "x")).error, Error("no matched source in target provider"));
}

}  // namespace
}  // namespace voq::corvane::pellix::providers
