// The service "voq" with the real worker, the fake registration service and scripted connections:
// the arbitration with the VPN, the connection state machine, device removal and the stop.
#include "pkg/voq/service.h"

#include <gtest/gtest.h>

#include <future>

#include "pkg/voq/service_test_fixture.h"

namespace voq::pkg::voq::testing_service {
namespace {

using testing::fakecloud::RegisterReply;
using testing::fakeplatform::Answer;

// The whole record as "voq.json" holds it now.
Setting SavedRecord(const std::string& text) {
  auto decoded = DecodeSetting(text);
  EXPECT_TRUE(decoded) << text;
  // A text that does not decode fails the test but lets it go on with a default record, so the
  // checks after it may fail as well.
  return decoded.value_or(Setting{});
}

// Each case gives the connection's enable flag and the VPN's setting, and checks who runs. A user
// profile wins over the cloud: with both enabled, "user.ovpn" is switched off and on again,
// connection.enable is saved as false and no run begins. The profile "voq.ovpn" runs beside the
// cloud, which stays enabled even when that profile fails. Ready becomes true just in the two
// cases where neither side ends up running.
TEST_F(VoqServiceTest, StartArbitratesBetweenTheConnectionAndTheVPN) {
  const struct {
    const char* name;
    bool cloud;
    VPNSetting vpn;
    Result<> vpn_enable;
    bool ready;  // Ready after Start (the record starts with false)
    std::vector<std::string> vpn_calls;
    bool saved_enable;  // connection.enable of voq.json afterwards
    bool runs;          // a connection run started
  } cases[] = {
      {"neither", false, {}, {}, true, {"ready true"}, false, false},
      {"both, the cloud's profile",
       true,
       {true, "voq.ovpn"},
       {},
       false,
       {"enable voq.ovpn", "ready false"},
       true,
       true},
      {"both, a user profile", true, {true, "user.ovpn"}, {}, false, {"off", "enable user.ovpn"}, false, false},
      {"the VPN alone", false, {true, "user.ovpn"}, {}, false, {"enable user.ovpn"}, false, false},
      // A VPN that cannot start is left off; the rest starts as without it.
      {"the VPN fails",
       false,
       {true, "user.ovpn"},
       Fail("no such profile"),
       true,
       {"enable user.ovpn", "left off", "ready true"},
       false,
       false},
      {"the cloud's profile fails beside the cloud",
       true,
       {true, "voq.ovpn"},
       Fail("no such profile"),
       false,
       {"enable voq.ovpn", "left off", "ready false"},
       true,
       true},
      {"the cloud alone", true, {}, {}, false, {"ready false"}, true, true},
  };
  // A run reaches the registration service, which keeps it waiting.
  registration().set_reply(RegisterReply::Hang);
  // The worker supplies the context and the platform side; each case below makes and starts a
  // service object of its own.
  worker_->Start((root_ / "ready").string());
  Setting enrolled = DefaultSetting();
  Enrol(enrolled);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Setting record = enrolled;
    record.Ready = false;
    record.Conn.Enable = c.cloud;
    // The file must hold the case's record before the service is made, since the previous case may
    // have saved connection.enable as false.
    WriteInFolder(kSettingFile, EncodeSetting(record, 2));
    // The registration service counts over all cases, so each case compares with the count at its
    // own beginning.
    const std::size_t before = registration().requests().size();
    auto vpn = std::make_shared<FakeVPN>(c.vpn, c.vpn_enable);
    {
      // The inner scope destroys the service, which waits for its tasks, before the next case
      // writes voq.json again.
      Voq voq(worker_->Context(), *worker_, vpn);
      EXPECT_TRUE(voq.Start());
      EXPECT_EQ(voq.Ready, c.ready);
      // Compared before Stop, which also acts on an enabled VPN and could add calls of its own.
      EXPECT_EQ(vpn->calls(), c.vpn_calls);
      EXPECT_EQ(SavedRecord(ReadInFolder(kSettingFile)).Conn.Enable, c.saved_enable);
      if (c.runs) {
        // The request comes from the reconnect task, some time after Start returned. Without this
        // wait the stop could end the run before it asked, and the count of one below would not
        // hold.
        EXPECT_TRUE(Eventually([&] { return registration().requests().size() > before; }));
      }
      (void)voq.Stop(nullptr);
      // A run ends with the stop; nothing else reached the registration service.
      EXPECT_EQ(registration().requests().size() - before, c.runs ? 1u : 0u);
    }
  }
  // The log gathers the lines of all cases, so these checks show that each line came at least
  // once, not in which case.
  EXPECT_TRUE(Logged("skip start, false"));
  EXPECT_TRUE(Logged("invalid config, VOQ and OpenVPN are both enable"));
  EXPECT_TRUE(Logged("enable OpenVPN failed, error: no such profile"));
  EXPECT_TRUE(Logged("skip stop because service disable"));
}

TEST_F(VoqServiceTest, AVPNThatCannotStartLeavesTheServiceWithItsRoutes) {
  // No enabled record is written here, so the cloud is off as in the case "the VPN fails" above,
  // and the calls expected at the end are the same.
  auto vpn = std::make_shared<FakeVPN>(VPNSetting{true, "user.ovpn"}, Fail("no such profile"));
  StartWorker(vpn);
  EXPECT_EQ(internal::orvanta::Req(nullptr, "GET", "/voq/edition", "").status, 200);
  EXPECT_EQ(internal::orvanta::Req(nullptr, "GET", "/openvpn", "").status, 200);
  EXPECT_EQ(vpn->calls(), (std::vector<std::string>{"enable user.ovpn", "left off", "ready true"}));
}

TEST_F(VoqServiceTest, StatusSequenceTimesAndAuditEvents) {
  WriteEnabledRecord();
  StartWorker();
  ASSERT_TRUE(WaitStatus(kStatusConnected)) << LogText();
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"connecting", "connected"}));
  // The sequence just checked ends with "connected", so the last record is the one of that state.
  const auto& connected = records_.back();
  EXPECT_EQ(connected["projectName"], "Plant");
  EXPECT_EQ(connected["projectID"], "p-1");
  EXPECT_EQ(connected["message"], "");
  // The day is padded with a blank to two places: in the example the first blank after "Mar"
  // separates, the second is the padding that [ 1-3] accepts, and 5 matches [0-9].
  for (const char* time : {"lastConnectedTime", "lastConnectTime", "statuslastUpdateTime"}) {
    // "Mar  5, 2025 13:01:57"
    EXPECT_TRUE(std::regex_match(connected[time].get<std::string>(),
                                 std::regex(R"([A-Z][a-z]{2} [ 1-3][0-9], [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2})")))
        << time << ": " << connected[time];
  }
  // The link has not dropped since the record was written, so there is no time of a disconnection
  // yet.
  EXPECT_EQ(connected["lastDisconnectTime"], "");
  EXPECT_EQ(voq_->currentStatus().Status, kStatusConnected);
  // The audit event reaches the platform apart from the status record, so it is waited for even
  // though "connected" was seen. CI06 is the event of a connection, CI07 that of a disconnection.
  ASSERT_TRUE(Eventually([&] { return AuditIDs() == std::vector<std::string>{"CI06"}; })) << AuditIDs().size();
  const auto audit = nlohmann::json::parse(platform_->audit().entries().at(0));
  EXPECT_EQ(audit.dump().find("Zelkor VOQ Client") != std::string::npos, true) << audit.dump();
  EXPECT_NE(audit.dump().find("Zelkor VOQ Service"), std::string::npos) << audit.dump();
  EXPECT_EQ(Made().size(), 1u);
  EXPECT_EQ(worker_->GetService(kServiceName)->GetInfo()->Enable, true);
}

TEST_F(VoqServiceTest, ADropReconnectsThatConnectionWithoutProvisioningAgain) {
  WriteEnabledRecord();
  StartWorker();
  ASSERT_TRUE(WaitStatus(kStatusConnected)) << LogText();
  ASSERT_TRUE(Eventually([&] { return AuditIDs().size() == 1; }));
  auto connection = Made().at(0);
  // The reads are counted only once the provisioning is over; one that came later would look like
  // a second provisioning.
  ASSERT_TRUE(Eventually([&] { return connection->Idle(); })) << "the provisioning is over";
  const auto messages_reads = plugins_.received("messages", "GET").size();

  connection->Drop();
  ASSERT_TRUE(WaitStatus(kStatusDisconnect, "failed"));
  // Five records are the whole round: two of the first connect, the drop, and two of the
  // reconnect. Asking for the count as well keeps the first "connected" from passing for the
  // second.
  ASSERT_TRUE(Eventually([&] { return Statuses().size() >= 5 && Statuses().back() == kStatusConnected; }));
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"connecting", "connected", "disconnect", "connecting", "connected"}));
  EXPECT_EQ(connection->reconnects.load(), 1);
  EXPECT_EQ(Made().size(), 1u) << "the chain ran once";
  // Five states give three audit events, because "connecting" posts none.
  EXPECT_TRUE(Eventually([&] { return AuditIDs() == std::vector<std::string>{"CI06", "CI07", "CI06"}; }));
  // Waits again until the connection is idle, so that a second provisioning, had there been one,
  // would show in the count below.
  ASSERT_TRUE(Eventually([&] { return connection->Idle(); }));
  EXPECT_EQ(plugins_.received("messages", "GET").size(), messages_reads) << "no second provisioning";
  // The reconnect takes up the connection already made, so the chain does not register the device
  // a second time.
  EXPECT_EQ(registration().requests().size(), 1u);
}

TEST_F(VoqServiceTest, ASlowProvisioningKeepsItsLink) {
  WriteEnabledRecord();
  // The first-connect provisioning reads the messages plugin, so holding that read keeps it in
  // progress for as long as the test needs.
  plugins_.HoldReads("messages");
  StartWorker();
  ASSERT_TRUE(Eventually([&] { return !plugins_.received("messages", "GET", "").empty(); }));
  // Passes come every 100 ms; none may take the link down while it is being set up.
  const auto passes = voq_->reconnectPasses();
  // A pass is counted when it begins and the run's passes follow one another, so three more mean
  // that at least two went through completely while the provisioning was held.
  ASSERT_TRUE(Eventually([&] { return voq_->reconnectPasses() >= passes + 3; }));
  plugins_.ReleaseReads("messages");
  ASSERT_TRUE(WaitStatus(kStatusConnected));
  auto connection = Made().at(0);
  EXPECT_EQ(connection->reconnects.load(), 0);
  // The link was up all the time, but "connected" is recorded only after the provisioning; a pass
  // that had interfered would show as further records.
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"connecting", "connected"}));
}

// A connection reports from a task of its own, which may come later than the next pass: the link
// is on its way, after the chain as after a reconnect, and no pass takes it up again meanwhile.
TEST_F(VoqServiceTest, ALinkOnItsWayIsLeftAloneUntilItReports) {
  WriteEnabledRecord();
  // Set before the worker starts, so that the first connection already holds its reports back when
  // the chain starts it.
  behaviour_.reports_held = true;
  StartWorker();
  ASSERT_TRUE(Eventually([&] { return !Made().empty() && Made().at(0)->starts.load() == 1; }));
  auto connection = Made().at(0);
  auto passes = voq_->reconnectPasses();
  // Without a report the state does not tell that a link is coming; what keeps these passes away
  // is that the service still awaits one.
  ASSERT_TRUE(Eventually([&] { return voq_->reconnectPasses() >= passes + 3; }));
  EXPECT_EQ(connection->reconnects.load(), 0) << "the chain's link was taken up before it reported";
  EXPECT_EQ(Made().size(), 1u);
  connection->ReleaseReports();
  ASSERT_TRUE(WaitStatus(kStatusConnected));
  // The loss below must meet a finished provisioning; a loss during it is a case of its own,
  // tested next.
  ASSERT_TRUE(Eventually([&] { return connection->Idle(); })) << "the provisioning is over";

  // Holds the reports of the coming reconnect, while the loss itself is reported directly and so
  // still gets through.
  connection->HoldReports();
  connection->ReportNow(connections::cloud::kStatusLost);
  ASSERT_TRUE(Eventually([&] { return connection->reconnects.load() == 1; }));
  // Counted afresh after the reconnect began, so that the passes waited for are ones that find its
  // report outstanding.
  passes = voq_->reconnectPasses();
  ASSERT_TRUE(Eventually([&] { return voq_->reconnectPasses() >= passes + 3; }));
  EXPECT_EQ(connection->reconnects.load(), 1) << "the reconnected link was taken up before it reported";
  connection->ReleaseReports();
  ASSERT_TRUE(Eventually([&] { return Statuses().size() >= 5 && Statuses().back() == kStatusConnected; }));
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"connecting", "connected", "disconnect", "connecting", "connected"}));
}

TEST_F(VoqServiceTest, ALinkLostDuringTheProvisioningIsNotHiddenByIt) {
  WriteEnabledRecord();
  plugins_.HoldReads("messages");
  StartWorker();
  ASSERT_TRUE(Eventually([&] { return !plugins_.received("messages", "GET", "").empty(); }));
  auto connection = Made().at(0);
  // From here on reconnects fail, so a "connected" recorded after the loss could only be the late
  // one of the first link.
  connection->SetBehaviour({.connects = false});
  // This newer report is what makes the waiting "connected" stale: the service records that one
  // only when nothing else was reported during the provisioning.
  connection->ReportNow(connections::cloud::kStatusLost);
  ASSERT_TRUE(WaitStatus(kStatusDisconnect, "failed"));
  EXPECT_TRUE(Eventually([&] { return connection->reconnects.load() >= 1; }))
      << "the lost link is taken up again while the provisioning goes on";
  plugins_.ReleaseReads("messages");
  // Waits until the provisioning has got past the released read; before that, a missing
  // "connected" would prove nothing.
  ASSERT_TRUE(Eventually([&] { return Logged("get last ota result event failed"); })) << "the provisioning ended";
  StopWorker();
  (void)TakeStatuses();
  bool lost = false;
  for (const auto& record : records_) {
    // From the first record of the loss on, no record may say "connected". The records before it
    // are not judged here.
    if (record["status"] == kStatusDisconnect && record["message"] == "failed") lost = true;
    if (lost) {
      EXPECT_NE(record["status"], kStatusConnected) << "the link never came back";
    }
  }
  // With CI07 as the very first event, no CI06 was posted for the link that came up and was lost
  // before its provisioning ended.
  EXPECT_EQ(AuditIDs().front(), "CI07") << "no connection event for the link that was lost";
}

TEST_F(VoqServiceTest, EveryFailedAttemptPostsADisconnection) {
  WriteEnabledRecord();
  behaviour_.connects = false;
  StartWorker();
  // A second connection shows that a failed pass leaves none to reconnect: until the first success
  // each pass runs the whole chain and makes a new one.
  ASSERT_TRUE(Eventually([&] { return Made().size() >= 2; }));
  ASSERT_TRUE(WaitStatus(kStatusConnectFailure, "connection timeout"));
  // Code 2 shows "locked" (the connection core's text for it), then the attempt fails.
  EXPECT_TRUE(WaitStatus(kStatusDisconnect, "locked"));
  // The log names the record's seconds, while the test's unit is 100 ms, so this "1 sec" lasts a
  // tenth of a second.
  EXPECT_TRUE(Logged("reconnect after 1 sec ..."));
  // The stop comes before the events and connections are checked, so that no further pass adds to
  // them.
  StopWorker();
  // Each pass: "connecting" -> "disconnect" (the code) -> "connectFailure": one CI07 for each.
  const auto ids = AuditIDs();
  EXPECT_GE(ids.size(), 2u);
  for (const auto& id : ids) EXPECT_EQ(id, "CI07");
  // Exactly one stop each: a failed pass ends the connection it made, and the end of the run does
  // not stop it again.
  for (const auto& made : Made()) EXPECT_EQ(made->stops.load(), 1) << "every connection was ended";
}

TEST_F(VoqServiceTest, ARetryDelayOfZeroWaitsTheDefault) {
  WriteEnabledRecord(0);
  // The registration service notes when each attempt reached it; an attempt's answer goes out after
  // that, and the next attempt begins only after the pause.
  struct Arrivals {
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> times;
  };
  // Shared with the handler, which the registration service keeps after this test body and its
  // local variables are gone.
  const auto arrivals = std::make_shared<Arrivals>();
  registration().routes().respond("POST", "/api/v1/register", [arrivals](const auto&) {
    std::lock_guard lock(arrivals->mutex);
    arrivals->times.push_back(std::chrono::steady_clock::now());
    return Answer::Text(500, "internal server error");
  });
  StartWorker();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(arrivals->mutex);
    return arrivals->times.size() >= 2;
  }));
  {
    // The default is ten units of 100 ms; a loop that does not wait would have asked again at once.
    std::lock_guard lock(arrivals->mutex);
    // Ten units make 1000 ms, and the bound leaves 100 ms of margin. A pause of a single unit, 100
    // ms, would fail here as well.
    EXPECT_GE(arrivals->times[1] - arrivals->times[0], 900ms);
  }
  EXPECT_TRUE(Logged("reconnect after 10 sec ..."));
  StopWorker();
  // The default of ten applies to the wait alone and is not written back over the zero.
  EXPECT_EQ(SavedRecord(ReadInFolder(kSettingFile)).Conn.RetryDelaySec, 0) << "the record keeps its value";
}

TEST_F(VoqServiceTest, ADeletedDeviceIsRemoved) {
  // The uploader knows a group of voq-1; its file changes behind the uploader's back when the
  // registration answers, so that the reload after the delete shows.
  fs::create_directories(fs::path(GroupFile()).parent_path());
  ASSERT_TRUE(
      conf::WriteFileAtomic(GroupFile(), R"([{"id":1,"outputTopic":"a/b/c","enable":false}])", fs::perms(0644)));
  // One pass: the next would come after the delete.
  WriteEnabledRecord(100);
  const std::string file = GroupFile();
  // The uploader has loaded id 1 by now, and the handler puts id 7 into the file. The plugin can
  // show 7 only if it reads the file again after this answer.
  registration().routes().respond("POST", "/api/v1/register", [file](const auto&) {
    (void)conf::WriteFileAtomic(file, R"([{"id":7,"outputTopic":"a/b/c","enable":false}])", fs::perms(0644));
    // The refusal comes with HTTP status 200; the error code in the body is what tells a deleted
    // device, and its message and code make up the status text awaited below.
    return Answer::Json(200, R"({"error":{"code":110,"message":"Device is already deleted"}})");
  });
  StartWorker();
  ASSERT_TRUE(WaitStatus(kStatusConnectFailure, "Device is already deleted(code:110)"));
  // The delete runs in a task of its own after a pause, so the checks below have to wait for its
  // last step and not just for the failed attempt.
  ASSERT_TRUE(Eventually([&] { return Logged("thing deleted"); })) << LogText();

  EXPECT_TRUE(sms().certificates().empty());
  EXPECT_TRUE(sms().keys().empty());
  // The purge takes the enrolment's files as well; the record stays, with its certificate details
  // emptied.
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"voq.json"});
  const Setting saved = SavedRecord(ReadInFolder(kSettingFile));
  // Saved as disabled, so that a later start does not try to register the deleted device again.
  EXPECT_FALSE(saved.Conn.Enable);
  EXPECT_EQ(saved.Certificates.CaCertID, "");
  EXPECT_EQ(saved.Certificates.CertificateInfo.SerialNumber, "");
  EXPECT_EQ(saved.ConnStatus.Status, "");
  // The uploader's groups of voq-1 were reloaded from their file.
  EXPECT_EQ(PluginData("/messages")[0]["id"], 7) << PluginData("/messages");
  // The last record on the stream: all eight texts empty.
  (void)TakeStatuses();
  ASSERT_FALSE(records_.empty());
  EXPECT_EQ(records_.back(), nlohmann::json::parse(ToJSON(connectionStatus{}).dump()));
  EXPECT_TRUE(Logged("connection handler exit"));
  EXPECT_FALSE(worker_->GetService(kServiceName)->GetInfo()->Enable);
  // The failed attempt, then the stop ("connectFailure" -> "disconnect").
  EXPECT_EQ(AuditIDs(), (std::vector<std::string>{"CI07", "CI07"}));
}

TEST_F(VoqServiceTest, ARetiredDeviceAsksForDecommission) {
  WriteEnabledRecord();
  registration().set_reply(RegisterReply::Retired);
  platform_->app().script("PUT", "/api/v1/system/decommission", Answer::Json(200, R"({"data":"ok"})"));
  StartWorker();
  ASSERT_TRUE(WaitStatus(kStatusConnectFailure, "Device is already retired(code:118)"));
  ASSERT_TRUE(platform_->app().routes().wait_for_requests(1, 20s));
  // The wait before this one is content with any request to the platform; this one looks for the
  // decommission itself, so that at(0) below has an element.
  ASSERT_TRUE(
      Eventually([&] { return !platform_->app().routes().requests("PUT", "/api/v1/system/decommission").empty(); }));
  const auto sent = platform_->app().routes().requests("PUT", "/api/v1/system/decommission").at(0);
  EXPECT_EQ(sent.header("Authorization"), "Bearer api-token");
  EXPECT_EQ(sent.body, "");
  EXPECT_TRUE(Eventually([&] { return Logged("connection handler exit"); }));
  // The record is left as it was.
  StopWorker();
  const Setting saved = SavedRecord(ReadInFolder(kSettingFile));
  // Retiring differs from deleting: the connection stays enabled and the certificate stays stored,
  // since the removal is left to the platform.
  EXPECT_TRUE(saved.Conn.Enable);
  EXPECT_FALSE(saved.Certificates.CaCertID.empty());
  EXPECT_EQ(sms().certificates().size(), 1u);
}

TEST_F(VoqServiceTest, StopEndsARegistrationThatNeverAnswers) {
  WriteEnabledRecord();
  registration().set_reply(RegisterReply::Hang);
  StartWorker();
  // The stop must meet a request that is already waiting; otherwise it could end the run before
  // the pass reached the registration service.
  ASSERT_TRUE(registration().routes().wait_for_requests(1, 20s));
  // No bound of its own: the stop ends the request, the pass and the task.
  ASSERT_TRUE(voq_->Stop(nullptr));
  const std::string log = LogText();
  const auto exit = log.find("connection handler exit");
  // Searched from the end, as other lines may contain "stopped" earlier. The task's exit must
  // stand before the last of them, which shows that the stop waited for the task.
  const auto stopped = log.rfind("stopped");
  ASSERT_NE(exit, std::string::npos) << log;
  EXPECT_LT(exit, stopped);
  EXPECT_NE(log.find("context canceled"), std::string::npos) << log;
  EXPECT_EQ(voq_->currentStatus().Status, kStatusDisconnect);
  // Registration comes before the connection is made, so a pass that ends there leaves no
  // connection to stop.
  EXPECT_TRUE(Made().empty());
}

TEST_F(VoqServiceTest, StopAndStartBeginANewRun) {
  WriteEnabledRecord();
  StartWorker();
  ASSERT_TRUE(WaitStatus(kStatusConnected));
  ASSERT_TRUE(voq_->StopVOQ(nullptr));
  auto first = Made().at(0);
  EXPECT_EQ(first->stops.load(), 1);
  EXPECT_TRUE(Logged("connection stopped"));
  ASSERT_TRUE(voq_->StartVOQ());
  // The records of both runs count together: two of the first, the "disconnect" of the stop, and
  // two of the second.
  ASSERT_TRUE(Eventually([&] { return Statuses().size() >= 5 && Statuses().back() == kStatusConnected; }));
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"connecting", "connected", "disconnect", "connecting", "connected"}));
  // Unlike a drop, a stop gives up the connection, so the next run goes through the chain from its
  // beginning.
  EXPECT_EQ(Made().size(), 2u) << "a new run registers again";
  // The provisioning is due once per run, on its first "connected", so two runs make two reads.
  EXPECT_TRUE(Eventually([&] { return plugins_.received("messages", "GET", "").size() == 2; }))
      << "and provisions again";
}

TEST_F(VoqServiceTest, BusyStaysAWhileAfterItWasCleared) {
  StartWorker();
  voq_->setBusy(true);
  EXPECT_TRUE(voq_->busy());
  voq_->setBusy(false);
  // Clearing only starts the pause, and a task of the service's own drops the flag afterwards, so
  // the flag must still be set right after the call.
  EXPECT_TRUE(voq_->busy()) << "cleared only after the pause";
  EXPECT_TRUE(Eventually([&] { return !voq_->busy(); }));
}

TEST_F(VoqServiceTest, ServiceInfo) {
  StartWorker();
  const auto info = worker_->GetService(kServiceName)->GetInfo();
  ASSERT_TRUE(info);
  // No enabled record was written, so the service runs without a connection: enable is false and
  // the status is empty. The text comparison also fixes the names and order of the fields.
  EXPECT_EQ(types::ToJSON(*info).dump(),
            R"({"name":"voq","displayName":"VOQ App","connectionID":["voq-1"],"path":"/api/v1/voq","enable":false,)"
            R"("status":""})");
  EXPECT_EQ(worker_->GetOrigin("voq"), "VOQ App");
}

}  // namespace
}  // namespace voq::pkg::voq::testing_service
