#include "connections/aws/mqtt/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>

#include "internal/orvanta/certmgmt/tls_certificate.h"
#include "testing/mosquitto/broker.h"
#include "testing/mosquitto/pki.h"
#include "testing/mosquitto/process.h"
#include "testing/mosquitto/tls_server.h"
#include "testing/slowlink/slow_link.h"

namespace voq::connections::aws::mqtt {
namespace {

namespace tm = ::voq::testing::mosquitto;
namespace slowlink = ::voq::testing::slowlink;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr auto kBound = 20s;  // generous: only reached when something is broken

// Collects what handlers see, and lets the test wait for it.
class Recorder {
 public:
  void Add(const std::string& what) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(what);
    }
    cv_.notify_all();
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kBound, [&] { return items_.size() >= count; });
  }
  std::vector<std::string> Items() {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::size_t Count() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<tm::TempDir>("mqtt-test");
    certs_ = std::make_unique<tm::Certificates>(tm::MakeCertificates(dir_->path()));
    broker_ = std::make_unique<tm::Broker>(dir_->path(), *certs_);
  }
  static void TearDownTestSuite() {
    broker_.reset();
    certs_.reset();
    dir_.reset();
  }
  static const tm::Certificates& C() { return *certs_; }

  // The TLS configuration the cloud connection builds: CA file, device certificate, one version.
  static pkg::voq::cert::TLSConfig TLS(const tm::KeyFiles& client, const std::string& version = "1.2") {
    internal::orvanta::certmgmt::TLSCertificate source{C().ca.cert, client.cert, client.key, std::nullopt};
    auto config = source.GetTLS(8883, "localhost", version, true);
    EXPECT_TRUE(config) << config.error().message();
    return *config;
  }
  static ClientOptions Options(int port, const std::string& client_id, const tm::KeyFiles& client,
                               const std::string& host = "localhost") {
    ClientOptions options;
    options.Host = host;
    options.Port = port;
    options.ClientID = client_id;
    options.KeepAlive = 60s;
    options.ConnectTimeout = kBound;
    options.TLS = TLS(client);
    return options;
  }
  // A connected peer on the shared broker, as the cloud side of a test.
  static std::unique_ptr<Client> Peer(const std::string& client_id) {
    auto peer = std::make_unique<Client>(Options(broker_->port(), client_id, C().client_rsa));
    auto connected = peer->Connect().Await(kBound);
    EXPECT_TRUE(connected) << connected.error().message();
    return peer;
  }

  static inline std::unique_ptr<tm::TempDir> dir_;
  static inline std::unique_ptr<tm::Certificates> certs_;
  static inline std::unique_ptr<tm::Broker> broker_;
};

TEST_F(ClientTest, ConnectsOverTLS12AndRoundTripsQoS1) {
  Recorder connected, received;
  std::atomic<std::thread::id> connect_thread;
  ClientOptions options = Options(broker_->port(), "device-1", C().client);
  // The connect handler runs on a thread of its own: it may subscribe and wait for the SUBACK.
  options.OnConnect = [&](Client& client) {
    connect_thread = std::this_thread::get_id();
    auto subscribed = client.Subscribe("cloud/+/down", 1, [&](Client&, const Message& m) {
      received.Add(m.Topic + "=" + m.Payload + " qos" + std::to_string(m.QoS));
    });
    connected.Add(subscribed.Await(kBound) ? "subscribed" : subscribed.error()->message());
  };
  Client device(std::move(options));
  EXPECT_FALSE(device.IsConnected());
  auto token = device.Connect();
  ASSERT_TRUE(token.Await(kBound)) << token.error()->message();
  EXPECT_TRUE(device.IsConnected());
  ASSERT_TRUE(connected.WaitFor(1));
  EXPECT_THAT(connected.Items(), ElementsAre("subscribed"));
  EXPECT_NE(connect_thread.load(), std::this_thread::get_id());
  // mosquitto would take TLS 1.3; the configuration pins 1.2.
  EXPECT_EQ(device.TLSVersion(), "TLSv1.2");

  Recorder at_peer;  // outlives the peer that writes into it
  auto peer = Peer("cloud-1");
  ASSERT_TRUE(
      peer->Subscribe("device/up", 1, [&](Client&, const Message& m) { at_peer.Add(m.Payload); }).Await(kBound));

  auto down = peer->Publish("cloud/x/down", 1, false, "hello device");
  ASSERT_TRUE(down.Await(kBound));
  EXPECT_GT(down.MessageID(), 0);
  ASSERT_TRUE(received.WaitFor(1));
  EXPECT_THAT(received.Items(), ElementsAre("cloud/x/down=hello device qos1"));

  std::string binary("\0\x01\xff payload", 11);
  auto up = device.Publish("device/up", 1, false, binary);
  ASSERT_TRUE(up.Await(kBound)) << up.error()->message();
  ASSERT_TRUE(at_peer.WaitFor(1));
  EXPECT_EQ(at_peer.Items()[0], binary);
}

TEST_F(ClientTest, DeliversMessagesOneAtATimeInOrderOnOneThread) {
  constexpr int kMessages = 300;
  std::mutex mutex;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::atomic<int> in_handler{0}, overlap{0};
  Recorder done;
  Client device(Options(broker_->port(), "device-order", C().client));
  ASSERT_TRUE(device.Connect().Await(kBound));
  ASSERT_TRUE(device
                  .Subscribe("order/#", 1,
                             [&](Client&, const Message& m) {
                               if (in_handler.fetch_add(1) != 0) ++overlap;
                               // A slow first message holds back the rest, it does not reorder them.
                               if (m.Payload == "0") std::this_thread::sleep_for(100ms);
                               {
                                 std::lock_guard lock(mutex);
                                 order.push_back(std::stoi(m.Payload));
                                 threads.insert(std::this_thread::get_id());
                               }
                               in_handler.fetch_sub(1);
                               done.Add(m.Payload);
                             })
                  .Await(kBound));
  auto peer = Peer("cloud-order");
  std::vector<Token> tokens;
  for (int i = 0; i < kMessages; ++i) {
    tokens.push_back(peer->Publish(i % 2 ? "order/a" : "order/b/c", 1, false, std::to_string(i)));
  }
  for (auto& token : tokens) ASSERT_TRUE(token.Await(kBound));
  ASSERT_TRUE(done.WaitFor(kMessages));
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(order[i], i);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(overlap.load(), 0);
}

TEST_F(ClientTest, RoutesByFilterWithWildcards) {
  Recorder seen;
  ClientOptions options = Options(broker_->port(), "device-routes", C().client);
  options.DefaultHandler = [&](Client&, const Message& m) { seen.Add("default:" + m.Topic); };
  Client device(std::move(options));
  ASSERT_TRUE(device.Connect().Await(kBound));
  auto route = [&](const std::string& name) {
    return [&seen, name](Client&, const Message& m) { seen.Add(name + ":" + m.Topic); };
  };
  for (const std::string filter : {"$aws/things/t/shadow/name/+/get/accepted", "a/#", "a/+/c", "x/y"}) {
    ASSERT_TRUE(device.Subscribe(filter, 1, route(filter)).Await(kBound)) << filter;
  }
  // Everything the peer publishes also reaches the default handler through this filter, which has none.
  ASSERT_TRUE(device.Subscribe("q/#", 1, nullptr).Await(kBound));
  EXPECT_FALSE(device.Subscribe("bad/#/filter", 1, route("bad")).Await(kBound));

  auto peer = Peer("cloud-routes");
  for (std::string topic : {"$aws/things/t/shadow/name/apps/get/accepted", "a/b/c", "a/b", "x/y", "q/r"}) {
    ASSERT_TRUE(peer->Publish(topic, 1, false, "m").Await(kBound)) << topic;
  }
  ASSERT_TRUE(seen.WaitFor(6));
  EXPECT_THAT(seen.Items(),
              ElementsAre("$aws/things/t/shadow/name/+/get/accepted:$aws/things/t/shadow/name/apps/get/accepted",
                          "a/#:a/b/c", "a/+/c:a/b/c", "a/#:a/b", "x/y:x/y", "default:q/r"));

  // Without its route a message falls to the default handler.
  ASSERT_TRUE(device.Unsubscribe("x/y").Await(kBound));
  ASSERT_TRUE(device.Subscribe("q/#", 1, route("late")).Await(kBound));
  ASSERT_TRUE(peer->Publish("q/s", 1, false, "m").Await(kBound));
  ASSERT_TRUE(seen.WaitFor(7));
  EXPECT_EQ(seen.Items().back(), "late:q/s");
}

TEST_F(ClientTest, OperationsWithoutALinkFailWithNotConnected) {
  Client device(Options(broker_->port(), "device-offline", C().client));
  for (auto token : {device.Publish("t", 1, false, "x"), device.Subscribe("t", 1, nullptr), device.Unsubscribe("t")}) {
    ASSERT_TRUE(token.Done());
    ASSERT_TRUE(token.error());
    EXPECT_THAT(token.error()->message(), HasSubstr("Not Connected"));
    EXPECT_TRUE(IsNotConnected(*token.error()));
  }
  // A failure of its own is no missing link, whatever its text.
  auto invalid = device.Subscribe("a/#/b", 1, nullptr);
  ASSERT_TRUE(invalid.error());
  EXPECT_FALSE(IsNotConnected(*invalid.error()));
  EXPECT_FALSE(IsNotConnected(Error(std::string("publish failed: ") + kNotConnected)));
  ASSERT_TRUE(device.Connect().Await(kBound));
  EXPECT_FALSE(device.Connect().Await(kBound));  // one link at a time
  device.Disconnect();
  EXPECT_FALSE(device.IsConnected());
  auto after = device.Publish("t", 1, false, "x");
  ASSERT_TRUE(after.error());
  EXPECT_THAT(after.error()->message(), HasSubstr("Not Connected"));
}

// A publish that MQTT refuses for what it carries fails at once and says so, whatever the link:
// trying it again cannot help. The link stays up for the next message.
TEST_F(ClientTest, PublishesThatMQTTRefusesAreToldApart) {
  Client device(Options(broker_->port(), "device-refused", C().client));
  ASSERT_TRUE(device.Connect().Await(kBound));
  for (const std::string& topic : {std::string(), std::string("sport/+"), std::string("sport/#"),
                                   std::string("bad\xC3"), std::string(65536, 't')}) {
    auto token = device.Publish(topic, 1, false, "x");
    ASSERT_TRUE(token.Done()) << topic.substr(0, 20);
    ASSERT_TRUE(token.error()) << topic.substr(0, 20);
    EXPECT_TRUE(IsRefusedPublish(*token.error())) << topic.substr(0, 20) << ": " << token.error()->message();
    EXPECT_FALSE(IsNotConnected(*token.error()));
  }
  EXPECT_TRUE(device.IsConnected());
  ASSERT_TRUE(device.Publish("sport/tennis", 1, false, "x").Await(kBound));
  device.Disconnect();
  auto offline = device.Publish("sport/tennis", 1, false, "x");
  ASSERT_TRUE(offline.error());
  EXPECT_FALSE(IsRefusedPublish(*offline.error())) << "a missing link is no refusal";
}

TEST_F(ClientTest, LostHandlerRunsWhenTheBrokerDiesButNotOnDisconnect) {
  tm::Broker broker(dir_->path(), C());
  Recorder lost, connects;
  std::atomic<std::thread::id> lost_thread;
  ClientOptions options = Options(broker.port(), "device-lost", C().client);
  options.OnConnect = [&](Client&) { connects.Add("up"); };
  options.OnConnectionLost = [&](Client& client, const Error& error) {
    lost_thread = std::this_thread::get_id();
    lost.Add(client.IsConnected() ? "still connected?" : error.message());
  };
  Client device(std::move(options));
  ASSERT_TRUE(device.Connect().Await(kBound));

  broker.Kill();
  ASSERT_TRUE(lost.WaitFor(1));
  EXPECT_FALSE(device.IsConnected());
  EXPECT_NE(lost.Items()[0], "still connected?");
  EXPECT_NE(lost_thread.load(), std::this_thread::get_id());
  auto offline = device.Publish("t", 1, false, "x");
  ASSERT_TRUE(offline.error());
  EXPECT_THAT(offline.error()->message(), HasSubstr("Not Connected"));

  // The same client connects again by hand: there is no automatic reconnection.
  broker.Restart();
  auto again = device.Connect();
  ASSERT_TRUE(again.Await(kBound)) << again.error()->message();
  ASSERT_TRUE(connects.WaitFor(2));
  device.Disconnect();
  EXPECT_FALSE(device.IsConnected());
  EXPECT_EQ(lost.Count(), 1u);  // a disconnect we asked for is no lost connection
}

// The network thread's CPU over a stretch of failed connects: a few milliseconds each. A second
// for all of them is far above that and far below a thread that spins for even one of them.
constexpr long kRestingTicks = 100;

TEST_F(ClientTest, ConnectToABrokerThatHasGoneFailsAtOnceWithoutSpinning) {
  tm::Broker broker(dir_->path(), C());
  Recorder lost;
  ClientOptions options = Options(broker.port(), "device-away", C().client);
  // Were a connect to wait for its bound, the test's wait would run out first.
  options.ConnectTimeout = 10min;
  options.OnConnectionLost = [&](Client&, const Error& error) { lost.Add(error.message()); };
  Client device(std::move(options));
  ASSERT_TRUE(device.Connect().Await(kBound));
  broker.Kill();
  ASSERT_TRUE(lost.WaitFor(1));

  // Each connect is one dial, refused by the broker's host and reported as such.
  const long before = tm::ThreadTicks(kNetworkThreadName);
  for (int pass = 0; pass < 3; ++pass) {
    auto token = device.Connect();
    ASSERT_TRUE(token.WaitTimeout(kBound)) << "pass " << pass << ": the connect never ended";
    ASSERT_TRUE(token.error());
    EXPECT_EQ(token.error()->message(), "connection refused") << "pass " << pass;
    EXPECT_FALSE(device.IsConnected());
  }
  EXPECT_LT(tm::ThreadTicks(kNetworkThreadName) - before, kRestingTicks);

  broker.Restart();
  ASSERT_TRUE(device.Connect().Await(kBound));
  device.Disconnect();
}

TEST_F(ClientTest, PendingOperationsFailWhenTheLinkEnds) {
  tm::Broker broker(dir_->path(), C());
  Client device(Options(broker.port(), "device-pending", C().client));
  ASSERT_TRUE(device.Connect().Await(kBound));
  broker.Pause();
  auto publish = device.Publish("t", 1, false, "never acknowledged");
  // Not confirmed within its bound: a failure, not a success.
  auto waited = publish.Await(200ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "publish timed out after 200ms");
  device.Disconnect();
  ASSERT_TRUE(publish.Done());
  ASSERT_TRUE(publish.error());
  EXPECT_THAT(publish.error()->message(), HasSubstr("Not Connected"));
  EXPECT_TRUE(IsNotConnected(*publish.error()));
  broker.Resume();
}

TEST_F(ClientTest, SilentBrokerIsLostAfterKeepAliveAndPingTimeout) {
  // libmosquitto alone would give up only after a second keep-alive period (10 s here).
  tm::Broker broker(dir_->path(), C());
  Recorder lost;
  ClientOptions options = Options(broker.port(), "device-silent", C().client);
  options.KeepAlive = 5s;
  options.PingTimeout = 1s;
  options.OnConnectionLost = [&](Client&, const Error& error) { lost.Add(error.message()); };
  Client device(std::move(options));
  ASSERT_TRUE(device.Connect().Await(kBound));
  broker.Pause();
  ASSERT_TRUE(broker.Paused());
  auto publish = device.Publish("t", 1, false, "never acknowledged");
  ASSERT_TRUE(lost.WaitFor(1)) << "broker still paused: " << broker.Paused() << ", publish "
                               << (publish.Done() ? (publish.error() ? publish.error()->message() : "acknowledged")
                                                  : "pending")
                               << "\n"
                               << broker.Log();
  EXPECT_THAT(lost.Items(), ElementsAre(kPingRespNotReceived));
  EXPECT_FALSE(device.IsConnected());
  ASSERT_TRUE(publish.Done());
  EXPECT_THAT(publish.error()->message(), HasSubstr(kPingRespNotReceived));
  broker.Resume();
}

// A broker that takes the link's data but acknowledges nothing is given up after the ack time-out,
// long before the keep-alive would tell; many publishes may be on their way at once meanwhile, and
// a broker that answers again in time keeps the link.
TEST_F(ClientTest, OperationsLeftUnacknowledgedPastTheAckTimeoutEndTheLink) {
  tm::Broker broker(dir_->path(), C());
  Recorder lost;
  ClientOptions options = Options(broker.port(), "device-acks", C().client);
  options.KeepAlive = 60s;
  options.AckTimeout = 2s;
  options.MaxInflight = 100;
  options.OnConnectionLost = [&](Client&, const Error& error) { lost.Add(error.message()); };
  Client device(std::move(options));
  ASSERT_TRUE(device.Connect().Await(kBound));

  broker.Pause();
  std::vector<Token> slow;
  for (int i = 0; i < 50; ++i) slow.push_back(device.Publish("acks/slow", 1, false, std::to_string(i)));
  EXPECT_FALSE(slow.back().WaitTimeout(200ms));
  broker.Resume();
  for (const auto& token : slow) ASSERT_TRUE(token.Await(kBound));
  EXPECT_TRUE(device.IsConnected());
  EXPECT_EQ(lost.Count(), 0u);

  broker.Pause();
  auto frozen = device.Publish("acks/frozen", 1, false, "never acknowledged");
  ASSERT_TRUE(lost.WaitFor(1)) << broker.Log();
  EXPECT_THAT(lost.Items(), ElementsAre(kAcksNotReceived));
  ASSERT_TRUE(frozen.Done());
  EXPECT_THAT(frozen.error()->message(), HasSubstr(kAcksNotReceived));
  EXPECT_FALSE(device.IsConnected());
  broker.Resume();
}

// A hop that ends TCP itself (here the tests' slow link at 10 KB/s) takes a large publish at once
// and carries it on for longer than the ack time-out: the broker's answer comes once the publish has
// crossed, and the link is kept meanwhile. A broker frozen behind the same hop still ends the link.
TEST_F(ClientTest, LargePublishAcrossASlowHopOutlivesTheAckTimeout) {
  tm::Broker broker(dir_->path(), C());
  slowlink::SlowLinkOptions hop;
  hop.target_port = broker.port();
  hop.bits_per_second = 80'000;
  auto link = slowlink::SlowLink::Start(hop);
  ASSERT_TRUE(link) << link.error();
  Recorder lost;
  ClientOptions options = Options((*link)->port(), "device-hop", C().client);
  options.AckTimeout = 10s;
  options.OnConnectionLost = [&](Client&, const Error& error) { lost.Add(error.message()); };
  Client device(std::move(options));
  ASSERT_TRUE(device.Connect().Await(kBound));

  const std::string large(150 * 1024, 'x');
  auto publish = device.Publish("hop/large", 1, false, large);
  // About 15 s on the hop; twice the ack time-out with room for a loaded machine.
  auto acknowledged = publish.Await(60s);
  ASSERT_TRUE(acknowledged) << acknowledged.error().message();
  EXPECT_TRUE(device.IsConnected());
  EXPECT_EQ(lost.Count(), 0u);

  broker.Pause();
  auto frozen = device.Publish("hop/frozen", 1, false, "never acknowledged");
  ASSERT_TRUE(lost.WaitFor(1)) << broker.Log();
  EXPECT_THAT(lost.Items(), ElementsAre(kAcksNotReceived));
  ASSERT_TRUE(frozen.Done());
  EXPECT_THAT(frozen.error()->message(), HasSubstr(kAcksNotReceived));
  broker.Resume();
}

TEST_F(ClientTest, DroppedLinkIsLostAndTakesItsQueueWithIt) {
  tm::Broker broker(dir_->path(), C());
  Recorder lost, at_peer;
  ClientOptions options = Options(broker.port(), "device-drop", C().client);
  options.OnConnectionLost = [&](Client& client, const Error& error) {
    lost.Add(client.IsConnected() ? "still connected?" : error.message());
  };
  Client device(std::move(options));
  device.DropLink("nothing to drop");  // no link: nothing happens
  ASSERT_TRUE(device.Connect().Await(kBound));

  broker.Pause();
  auto publish = device.Publish("dropped/x", 1, false, "withdrawn");
  EXPECT_FALSE(publish.WaitTimeout(100ms));
  device.DropLink("broker does not answer");
  ASSERT_TRUE(publish.Done());
  EXPECT_THAT(publish.error()->message(), HasSubstr("broker does not answer"));
  EXPECT_FALSE(device.IsConnected());
  ASSERT_TRUE(lost.WaitFor(1));
  EXPECT_THAT(lost.Items(), ElementsAre("broker does not answer"));
  broker.Resume();

  // The next link starts clean: nothing of the dropped one is sent again on it.
  auto peer = std::make_unique<Client>(Options(broker.port(), "cloud-drop", C().client_rsa));
  ASSERT_TRUE(peer->Connect().Await(kBound));
  ASSERT_TRUE(
      peer->Subscribe("dropped/#", 1, [&](Client&, const Message& m) { at_peer.Add(m.Payload); }).Await(kBound));
  ASSERT_TRUE(device.Connect().Await(kBound));
  ASSERT_TRUE(device.Publish("dropped/y", 1, false, "after").Await(kBound));
  ASSERT_TRUE(at_peer.WaitFor(1));
  EXPECT_THAT(at_peer.Items(), ElementsAre("after"));
  device.Disconnect();
  EXPECT_EQ(lost.Count(), 1u);
}

TEST_F(ClientTest, ConnectStillPendingIsAbandonedByDisconnectAndDestruction) {
  tm::Broker broker(dir_->path(), C());
  Recorder connects;
  ClientOptions options = Options(broker.port(), "device-abandon", C().client);
  options.OnConnect = [&](Client&) { connects.Add("up"); };
  Client device(std::move(options));

  // The kernel accepts the connection, the frozen broker never answers it.
  broker.Pause();
  auto pending = device.Connect();
  EXPECT_FALSE(pending.WaitTimeout(100ms));
  device.Disconnect();
  ASSERT_TRUE(pending.Done());
  EXPECT_EQ(pending.error()->message(), "connect abandoned");
  broker.Resume();

  // A connect that merely outlasts the caller's wait is not abandoned: it completes and the
  // handler runs, once.
  broker.Pause();
  auto slow = device.Connect();
  EXPECT_FALSE(slow.WaitTimeout(100ms));
  broker.Resume();
  ASSERT_TRUE(slow.Await(kBound)) << slow.error()->message();
  ASSERT_TRUE(connects.WaitFor(1));
  device.Disconnect();
  EXPECT_EQ(connects.Count(), 1u);

  // Destroying a client whose connect hangs neither blocks nor lets the connect finish later.
  broker.Pause();
  Token orphan = Token::Completed(std::nullopt);
  {
    Client doomed(Options(broker.port(), "device-doomed", C().client));
    orphan = doomed.Connect();
    EXPECT_FALSE(orphan.WaitTimeout(100ms));
  }
  ASSERT_TRUE(orphan.Done());
  EXPECT_THAT(orphan.error()->message(), HasSubstr("abandoned"));
  broker.Resume();
}

TEST_F(ClientTest, ConnectTimeoutBoundsTheWholeConnect) {
  // A listener that never accepts: TCP completes, the TLS handshake never does.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ClientOptions options = Options(ntohs(address.sin_port), "device-timeout", C().client);
  options.ConnectTimeout = 300ms;
  Client device(std::move(options));
  auto token = device.Connect();
  token.Wait();
  EXPECT_EQ(token.error()->message(), "connect timeout");
  EXPECT_FALSE(device.IsConnected());
  close(fd);
}

TEST_F(ClientTest, RefusesBrokersItCannotTrust) {
  auto serving = [](const tm::KeyFiles& server) {
    tm::BrokerOptions options;
    options.ca_file = C().ca.cert;
    options.cert_file = server.cert;
    options.key_file = server.key;
    return options;
  };
  tm::Broker wrong_name(dir_->path(), serving(C().wrong_name_server));
  tm::Broker foreign(dir_->path(), serving(C().other_server));
  tm::BrokerOptions anonymous = serving(C().server);
  anonymous.require_certificate = false;
  tm::Broker refusing(dir_->path(), anonymous);
  struct Case {
    int port;
    std::string error;
  } cases[] = {
      {wrong_name.port(), "tls: failed to verify certificate: hostname mismatch"},
      {foreign.port(), "tls: failed to verify certificate:"},
      {refusing.port(), "Connection Refused: not authorised."},
  };
  for (const auto& c : cases) {
    Recorder connects;
    ClientOptions options = Options(c.port, "device-refused", C().client);
    options.OnConnect = [&](Client&) { connects.Add("up"); };
    Client device(std::move(options));
    auto token = device.Connect();
    token.Wait();
    ASSERT_TRUE(token.error()) << c.error;
    EXPECT_THAT(token.error()->message(), HasSubstr(c.error));
    EXPECT_FALSE(device.IsConnected());
    device.Disconnect();
    EXPECT_EQ(connects.Count(), 0u);
  }
}

TEST_F(ClientTest, PinnedVersionMustBeOfferedByTheServer) {
  // mosquitto accepts 1.3 as well: a 1.3 configuration gets 1.3.
  ClientOptions options = Options(broker_->port(), "device-13", C().client);
  options.TLS = TLS(C().client, "1.3");
  Client modern(std::move(options));
  ASSERT_TRUE(modern.Connect().Await(kBound));
  EXPECT_EQ(modern.TLSVersion(), "TLSv1.3");

  // A server that speaks 1.2 only cannot be reached with 1.3 pinned.
  tm::TlsServer tls12(dir_->path(),
                      tm::TlsServerOptions{C().server.cert, C().server.key, C().ca.cert, true, {"-tls1_2"}});
  ClientOptions pinned = Options(tls12.port(), "device-13", C().client);
  pinned.TLS = TLS(C().client, "1.3");
  Client device(std::move(pinned));
  auto token = device.Connect();
  token.Wait();
  ASSERT_TRUE(token.error());
  EXPECT_THAT(token.error()->message(), HasSubstr("TLS"));
}

TEST_F(ClientTest, DestroysCleanlyWhileConnectedAndReceiving) {
  auto peer = Peer("cloud-destroy");
  std::atomic<int> received{0};
  for (int round = 0; round < 3; ++round) {
    Client device(Options(broker_->port(), "device-destroy", C().client));
    ASSERT_TRUE(device.Connect().Await(kBound));
    ASSERT_TRUE(device.Subscribe("flood/#", 1, [&](Client&, const Message&) { ++received; }).Await(kBound));
    for (int i = 0; i < 50; ++i) peer->Publish("flood/x", 1, false, std::string(1024, 'x'));
    // Leaves while messages are still arriving.
  }
  EXPECT_TRUE(peer->IsConnected());
}

}  // namespace
}  // namespace voq::connections::aws::mqtt
