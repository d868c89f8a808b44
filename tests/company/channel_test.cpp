#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "company/client.h"
#include "company/devserver.h"
#include "test_support/eventually.h"
#include "test_support/temp_dir.h"

using namespace kestrune;
using namespace kestrune::company;
using kestrune::test::DevServer;
using kestrune::test::eventually;
using std::chrono::milliseconds;

namespace {

Context ctx() { return Context::background().withTimeout(std::chrono::seconds(30)); }

std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

ClientOptions fastOptions(const test::TempDir& dir) {
  ClientOptions o;
  o.journal = dir.path() / "journal";
  o.firstBackoff = milliseconds(100);
  o.maxBackoff = milliseconds(400);
  return o;
}

class Channel : public ::testing::Test {
 protected:
  void SetUp() override { client = std::make_unique<Client>(options()); }
  virtual ClientOptions options() { return fastOptions(dir); }

  Result<void> pair() { return client->Pair(ctx(), server.root(), server.pairingCode(), "test-pc", "windows"); }
  void pairOnline() {
    auto paired = pair();
    ASSERT_TRUE(paired) << paired.error().message();
    ASSERT_EQ(client->Status().State, "online");
  }
  std::string state() { return client->Status().State; }

  json::value call(json::object body) {
    body["wait"] = true;
    return server.control("POST", "/_control/devices/current/call", body);
  }
  void send(json::object message) {
    server.control("POST", "/_control/devices/current/send", json::object{{"message", message}});
  }
  json::array messagesOfType(const std::string& type, std::int64_t since, int count = 0, double timeout = 10) {
    return server.events("kind=message&type=" + type + "&since=" + std::to_string(since), count, timeout);
  }
  files::Grant grant(bool writable = false) {
    std::filesystem::create_directories(dir.path() / "granted");
    std::ofstream(dir.path() / "granted" / "note.txt") << "hello channel";
    auto g = client->AddGrant(ctx(), dir.path() / "granted", writable, true);
    EXPECT_TRUE(g) << g.error().message();
    return g ? *g : files::Grant{};
  }

  test::TempDir dir;
  DevServer server;
  std::unique_ptr<Client> client;
};

}  // namespace

TEST_F(Channel, PairingSendsThePairHelloAndGoesOnline) {
  EXPECT_EQ(state(), "unpaired");
  std::int64_t since = server.nextEvent();
  auto code = server.pairingCode();
  ASSERT_TRUE(client->Pair(ctx(), server.root(), "  " + code + "\n", "test-pc", "windows"));
  auto status = client->Status();
  EXPECT_EQ(status.State, "online");
  EXPECT_EQ(status.DeviceID.size(), 32u);
  EXPECT_EQ(status.OwnerUserID, 1);
  EXPECT_GT(status.ExpiresAt, nowUnix());

  auto hellos = server.events("kind=hello&since=" + std::to_string(since), 1);
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(toJson(hellos[0].at("hello")),
            R"({"type":"pair","protocol_version":2,"name":"test-pc","platform":"windows","capabilities":["device_status","local_files"]})");
  // Members in their fixed order, then a line feed.
  std::string raw(hellos[0].at("raw").as_string());
  EXPECT_TRUE(raw.starts_with(R"({"type":"pair","credential":")" + code + R"(","protocol_version":2,)")) << raw;
  EXPECT_TRUE(raw.ends_with("]}\n")) << raw;

  auto identity = client->RuntimeIdentity();
  ASSERT_TRUE(identity);
  EXPECT_TRUE(identity->credential.starts_with("kestrune-device."));
  EXPECT_EQ(identity->status, status);
  EXPECT_EQ(toJson(statusToJson(status)), R"({"state":"online","device_id":")" + status.DeviceID +
                                              R"(","owner_user_id":1,"expires_at":)" +
                                              std::to_string(status.ExpiresAt) + "}");
}

TEST_F(Channel, PairingInputRules) {
  struct Case {
    std::string root, code, platform;
    const char* error;
  };
  const std::string longCode = "kestrune-pair." + std::string(115, 'a');  // 129 bytes
  std::int64_t since = server.nextEvent();
  const Case cases[] = {
      {"https://host/path", "kestrune-pair.abc", "windows", kRootAddressHint},
      {server.root(), "pair.abc", "windows", kInvalidPairingCode},
      {server.root(), longCode, "windows", kInvalidPairingCode},
      {server.root(), "", "windows", kInvalidPairingCode},
      {server.root(), "kestrune-pair.abc", "linux", kUnsupportedPlatform},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " " + c.platform);
    auto r = client->Pair(ctx(), c.root, c.code, "pc", c.platform);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(state(), "unpaired");
  }
  // Refused before any traffic.
  EXPECT_TRUE(server.events("kind=hello&since=" + std::to_string(since), 0, 0).empty());
  // An unknown code reaches the server, which refuses it.
  auto r = client->Pair(ctx(), server.root(), "kestrune-pair.0000", "pc", "darwin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kPairingFailed);
  EXPECT_EQ(state(), "unpaired");
}

TEST_F(Channel, SecondPairIsRefusedUntilClosed) {
  pairOnline();
  auto again = pair();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kDisconnectFirst);
  EXPECT_EQ(state(), "online");
  client->Close(false);
  EXPECT_EQ(state(), "unpaired");
  pairOnline();
}

TEST_F(Channel, ReadyRefusals) {
  std::vector<json::object> overrides = {
      {{"type", "hello"}},
      {{"protocol_version", 3}},
      {{"device_id", ""}},
      {{"owner_user_id", 0}},
      {{"expires_at", nowUnix()}},
      {{"heartbeat_seconds", 30}},
      {{"credential", "kestrune-device"}},
      {{"credential", "device.0123456789abcdef"}},
      {{"credential", nullptr}},
  };
  for (auto& o : overrides) {
    SCOPED_TRACE(toJson(o));
    server.control("POST", "/_control/ready", o);
    auto r = pair();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kPairingFailed);
    EXPECT_EQ(state(), "unpaired");
    EXPECT_FALSE(client->RuntimeIdentity());
  }
}

TEST_F(Channel, ReconnectionAcceptsAnyCredentialAndSendsHello) {
  pairOnline();
  auto before = client->Status();
  std::int64_t since = server.nextEvent();
  server.control("POST", "/_control/ready", json::object{{"credential", "not-a-device-credential"}});
  server.control("POST", "/_control/devices/current/drop", json::object{});
  auto hellos = server.events("kind=connected&type=hello&since=" + std::to_string(since), 1);
  ASSERT_EQ(hellos.size(), 1u);
  ASSERT_TRUE(eventually([&] { return state() == "online"; }));
  EXPECT_EQ(client->Status(), before);
  auto hello = server.events("kind=hello&since=" + std::to_string(since), 1).at(0).at("hello").as_object();
  EXPECT_EQ(hello.at("type"), "hello");
  EXPECT_FALSE(hello.contains("grants"));
}

TEST_F(Channel, CloseDuringTheHandshake) {
  std::int64_t since = server.nextEvent();
  server.control("POST", "/_control/ready", json::object{{"delay", 5}});
  Result<void> result;
  std::thread pairing([&] { result = pair(); });
  ASSERT_EQ(server.events("kind=hello&since=" + std::to_string(since), 1).size(), 1u);
  EXPECT_EQ(state(), "connecting");
  client->Close(false);
  pairing.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kPairingFailed);
  EXPECT_EQ(state(), "unpaired");
  pairOnline();
}

TEST_F(Channel, FileCallRunsThroughTheFileService) {
  pairOnline();
  auto g = grant();
  auto answer = call({{"tool", "local_read_file"},
                      {"grant_id", g.ID},
                      {"grant_version", g.Version},
                      {"arguments", {{"path", "note.txt"}}}});
  ASSERT_TRUE(answer.as_object().contains("result")) << toJson(answer);
  const auto& result = answer.at("result").as_object();
  EXPECT_EQ(result.at("text"), "hello channel");
  EXPECT_EQ(result.at("status"), "completed") << toJson(result);

  // The file service decides about an unknown grant; the channel stays up.
  auto refused = call({{"tool", "local_read_file"},
                       {"grant_id", std::string(32, 'a')},
                       {"arguments", {{"path", "note.txt"}}}});
  EXPECT_EQ(refused.at("result").at("kind"), "local_error");
  EXPECT_EQ(state(), "online");
}

TEST_F(Channel, ProbesAndTheirCache) {
  pairOnline();
  std::int64_t since = server.nextEvent();
  auto probe = [&](const std::string& id) {
    return call({{"tool", "device_status"}, {"call_id", id}});
  };
  auto first = probe("probe-1");
  EXPECT_EQ(toJson(first.at("result")), R"({"platform":"windows","protocol_version":2})");
  // A cancel naming a probed call repeats its answer word for word.
  send({{"type", "cancel"}, {"call_id", "probe-1"}});
  auto results = messagesOfType("result", since, 2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].at("raw"), results[1].at("raw"));
  EXPECT_EQ(results[0].at("raw").as_string(),
            R"({"call_id":"probe-1","result":{"platform":"windows","protocol_version":2},"type":"result"})"
            "\n");

  // 128 more distinct probes: the 129th distinct id empties the cache first.
  for (int i = 2; i <= 129; ++i) {
    json::object message{{"type", "call"},
                         {"call_id", "probe-" + std::to_string(i)},
                         {"task_id", "probe:probe-" + std::to_string(i)},
                         {"device_id", client->Status().DeviceID},
                         {"owner_user_id", 1},
                         {"tool", "device_status"},
                         {"expires_at", nowUnix() + 60}};
    send(message);
  }
  ASSERT_EQ(messagesOfType("result", since, 130).size(), 130u);
  std::int64_t mark = server.nextEvent();
  send({{"type", "cancel"}, {"call_id", "probe-1"}});    // evicted: no answer
  send({{"type", "cancel"}, {"call_id", "probe-129"}});  // kept: answered again
  auto after = messagesOfType("result", mark, 1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].at("message").at("call_id"), "probe-129");
  probe("probe-sync");  // everything before it has been handled
  auto all = messagesOfType("result", mark, 2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].at("message").at("call_id"), "probe-sync");
}

TEST_F(Channel, ProtocolViolationsCloseWith4002) {
  struct Case {
    const char* name;
    json::object set;  // changes to a valid call; "frame" replaces the whole message type
    const char* reason;
  };
  const std::string hex64(64, 'a');
  std::vector<Case> cases = {
      {"heartbeat from the server", {{"type", "heartbeat"}}, "unknown_frame"},
      {"empty type", {{"type", ""}}, "unknown_frame"},
      {"empty call id", {{"call_id", ""}}, "invalid_call"},
      {"call id of 65 bytes", {{"call_id", hex64 + "a"}}, "invalid_call"},
      {"other device", {{"device_id", "other"}}, "invalid_call"},
      {"other owner", {{"owner_user_id", 2}}, "invalid_call"},
      {"expired call", {{"expires_at", nowUnix() - 1}}, "invalid_call"},
      {"call outlives the session", {{"expires_at", nowUnix() + 30LL * 24 * 3600}}, "invalid_call"},
      {"upper-case task id", {{"task_id", std::string(32, 'A')}}, "invalid_file_scope"},
      {"call id not hexadecimal", {{"call_id", "call-1"}}, "invalid_file_scope"},
      {"short grant id", {{"grant_id", "abc"}}, "invalid_file_scope"},
      {"empty agent", {{"agent_id", ""}}, "invalid_file_scope"},
      {"long thread", {{"thread_id", std::string(129, 't')}}, "invalid_file_scope"},
      {"grant version 0", {{"grant_version", 0}}, "invalid_file_scope"},
      {"unknown tool", {{"tool", "shell"}}, "invalid_call"},
      {"probe for another call", {{"tool", "device_status"}, {"task_id", "probe:other"}}, "invalid_call"},
      {"probe with arguments", {{"tool", "device_status"}, {"arguments", {{"x", 1}}}}, "invalid_call"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    pairOnline();
    std::int64_t since = server.nextEvent();
    json::object body{{"grant_id", std::string(32, 'b')}, {"call_id", std::string(32, 'c')}};
    if (c.set.contains("tool") && c.set.at("tool") == "device_status") {
      body["tool"] = "device_status";
      body["task_id"] = "probe:" + std::string(32, 'c');
    }
    body["set"] = c.set;
    server.control("POST", "/_control/devices/current/call", body);
    auto closed = server.events("kind=disconnected&since=" + std::to_string(since), 1);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].at("close_code"), 4002);
    EXPECT_EQ(closed[0].at("reason"), c.reason);
    ASSERT_TRUE(eventually([&] { return state() == "disconnected"; })) << state();
    EXPECT_EQ(client->Status().DeviceID, "");
    EXPECT_TRUE(client->Grants().empty());
    EXPECT_TRUE(server.events("kind=connected&since=" + std::to_string(since), 0, 0).empty());
  }
}

TEST_F(Channel, RefusedMessagesLeadToReconnection) {
  pairOnline();
  struct Case {
    const char* name;
    json::object body;
    int code;
  };
  std::vector<Case> cases = {
      {"not JSON", {{"raw", "{not json"}}, 1007},
      {"binary not JSON", {{"raw", "\x01\x02"}, {"binary", true}}, 1007},
      {"wrong member type", {{"raw", R"({"type":"call","call_id":5})"}}, 1007},
      {"over the limit", {{"raw", "\"" + std::string(1 << 20, 'x') + "\""}}, 1009},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t since = server.nextEvent();
    server.control("POST", "/_control/devices/current/send", c.body);
    auto closed = server.events("kind=disconnected&since=" + std::to_string(since), 1);
    ASSERT_EQ(closed.size(), 1u);
    if (c.code == 1009) {
      // The server is still writing the big message when the close frame
      // arrives; it may see the connection end before it reads the frame.
      EXPECT_TRUE(closed[0].at("close_code") == 1009 || closed[0].at("close_code") == 1006)
          << toJson(closed[0]);
    } else {
      EXPECT_EQ(closed[0].at("close_code"), c.code);
    }
    if (c.code == 1007) {
      EXPECT_EQ(closed[0].at("reason"), "failed to unmarshal JSON");
    }
    ASSERT_EQ(server.events("kind=connected&type=hello&since=" + std::to_string(since), 1).size(), 1u);
    ASSERT_TRUE(eventually([&] { return state() == "online"; }));
  }
  // A binary message holding JSON is accepted like text.
  auto probe = call({{"tool", "device_status"}});
  EXPECT_EQ(probe.at("result").at("protocol_version"), 2);
}

TEST_F(Channel, ServerClosesAndLosses) {
  struct Case {
    const char* name;
    int code;  // 0: drop the TCP connection
    bool reconnects;
  };
  const Case cases[] = {
      {"drop", 0, true},         {"going away", 1001, true}, {"other status", 4000, true},
      {"4001", 4001, false},     {"4002", 4002, false},      {"4403", 4403, false},
      {"4404", 4404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (state() != "online") pairOnline();
    std::int64_t since = server.nextEvent();
    if (c.code == 0) {
      server.control("POST", "/_control/devices/current/drop", json::object{});
    } else {
      server.control("POST", "/_control/devices/current/close", json::object{{"code", c.code}, {"reason", "bye"}});
    }
    if (c.reconnects) {
      ASSERT_TRUE(eventually([&] { return state() == "reconnecting"; }, milliseconds(5000)) ||
                  !server.events("kind=connected&since=" + std::to_string(since), 0, 0).empty());
      ASSERT_EQ(server.events("kind=connected&type=hello&since=" + std::to_string(since), 1).size(), 1u);
      ASSERT_TRUE(eventually([&] { return state() == "online"; }));
    } else {
      ASSERT_TRUE(eventually([&] { return state() == "disconnected"; })) << state();
      EXPECT_FALSE(client->RuntimeIdentity());
      EXPECT_TRUE(server.events("kind=hello&since=" + std::to_string(since), 0, 0).empty());
    }
  }
}

TEST_F(Channel, ReconnectionWithAnotherIdentityEndsTheSession) {
  for (const char* member : {"device_id", "expires_at", "owner_user_id"}) {
    SCOPED_TRACE(member);
    pairOnline();
    json::object change;
    if (std::string(member) == "device_id") change[member] = std::string(32, 'f');
    if (std::string(member) == "expires_at") change[member] = client->Status().ExpiresAt + 60;
    if (std::string(member) == "owner_user_id") change[member] = 7;
    server.control("POST", "/_control/ready", change);
    std::int64_t since = server.nextEvent();
    server.control("POST", "/_control/devices/current/drop", json::object{});
    ASSERT_EQ(server.events("kind=connected&type=hello&since=" + std::to_string(since), 1).size(), 1u);
    ASSERT_TRUE(eventually([&] { return state() == "disconnected"; })) << state();
  }
}

TEST_F(Channel, RefusedReconnectionsEndOrRetry) {
  struct Case {
    const char* name;
    json::object next;
    bool retries;
  };
  std::vector<Case> cases = {
      {"401 refused", {{"path", "/api/devices/ws"}, {"status", 401}}, false},
      {"302 refused", {{"path", "/api/devices/ws"}, {"status", 302}, {"location", "/x"}}, false},
      {"502 retried", {{"path", "/api/devices/ws"}, {"status", 502}}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (state() != "online") pairOnline();
    server.control("POST", "/_control/next", c.next);
    std::int64_t since = server.nextEvent();
    server.control("POST", "/_control/devices/current/drop", json::object{});
    ASSERT_EQ(server.events("kind=override&since=" + std::to_string(since), 1).size(), 1u);
    if (c.retries) {
      ASSERT_EQ(server.events("kind=connected&type=hello&since=" + std::to_string(since), 1).size(), 1u);
      ASSERT_TRUE(eventually([&] { return state() == "online"; }));
    } else {
      ASSERT_TRUE(eventually([&] { return state() == "disconnected"; })) << state();
    }
  }
}

TEST_F(Channel, RevokeOnlyWhenAsked) {
  pairOnline();
  std::int64_t since = server.nextEvent();
  client->Close(false);
  ASSERT_EQ(server.events("kind=disconnected&since=" + std::to_string(since), 1).size(), 1u);
  EXPECT_TRUE(messagesOfType("revoke", since, 0, 0).empty());

  pairOnline();
  since = server.nextEvent();
  client->Close(true);
  EXPECT_EQ(state(), "unpaired");
  auto revokes = messagesOfType("revoke", since, 1);
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].at("raw"), "{\"type\":\"revoke\"}\n");
  auto devices = server.control("GET", "/_control/state").at("devices").as_array();
  EXPECT_TRUE(devices.back().at("revoked").as_bool());
}

TEST_F(Channel, NoTaskOutlivesClose) {
  pairOnline();  // starts the network threads
  client->Close(false);
  int baseline = threadCount();
  for (int round = 0; round < 3; ++round) {
    pairOnline();
    auto g = grant();
    call({{"tool", "local_read_file"}, {"grant_id", g.ID}, {"arguments", {{"path", "note.txt"}}}});
    client->Close(round % 2 == 0);
    EXPECT_EQ(state(), "unpaired");
    EXPECT_EQ(threadCount(), baseline);
  }
}

TEST_F(Channel, GrantsArePublished) {
  pairOnline();
  std::int64_t since = server.nextEvent();
  auto g = grant(true);
  auto added = messagesOfType("grants", since, 1);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].at("raw").as_string(),
            R"({"grants":[{"allow_k9r":true,"id":")" + g.ID + R"(","name":"granted","version":)" +
                std::to_string(g.Version) + R"(,"writable":true}],"type":"grants"})" + "\n");
  ASSERT_TRUE(client->RevokeGrant(ctx(), g.ID));
  auto revoked = messagesOfType("grants", since, 2);
  ASSERT_EQ(revoked.size(), 2u);
  EXPECT_EQ(revoked[1].at("raw").as_string(), "{\"grants\":[],\"type\":\"grants\"}\n");
  EXPECT_TRUE(client->Grants().empty());
}

TEST_F(Channel, GrantsTravelWithTheReconnectionHello) {
  pairOnline();
  auto g = grant();
  std::int64_t since = server.nextEvent();
  server.control("POST", "/_control/devices/current/drop", json::object{});
  auto hello = server.events("kind=hello&since=" + std::to_string(since), 1).at(0).at("hello").as_object();
  ASSERT_TRUE(hello.contains("grants"));
  ASSERT_EQ(hello.at("grants").as_array().size(), 1u);
  EXPECT_EQ(hello.at("grants").at(0).at("id").as_string(), g.ID);
  EXPECT_EQ(hello.at("grants").at(0).at("allow_k9r"), true);
  EXPECT_FALSE(hello.at("grants").at(0).as_object().contains("allow_company"));
  ASSERT_TRUE(eventually([&] { return state() == "online"; }));
}

class SlowReconnect : public Channel {
 protected:
  ClientOptions options() override {
    auto o = fastOptions(dir);
    o.firstBackoff = milliseconds(60'000);
    o.maxBackoff = milliseconds(60'000);
    return o;
  }
};

TEST_F(SlowReconnect, WhileReconnectingAddIsRefusedAndRevokeIsLocal) {
  pairOnline();
  auto g = grant();
  std::int64_t since = server.nextEvent();
  server.control("POST", "/_control/devices/current/drop", json::object{});
  ASSERT_TRUE(eventually([&] { return state() == "reconnecting"; }));
  auto status = client->Status();
  EXPECT_FALSE(status.DeviceID.empty());
  EXPECT_FALSE(client->RuntimeIdentity());

  auto refused = client->AddGrant(ctx(), dir.path(), false, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kConnectDeviceFirst);
  ASSERT_TRUE(client->RevokeGrant(ctx(), g.ID));
  EXPECT_TRUE(client->Grants().empty());
  EXPECT_TRUE(messagesOfType("grants", since, 0, 0).empty());

  // Close ends the wait at once.
  client->Close(true);
  EXPECT_EQ(state(), "unpaired");
  EXPECT_TRUE(messagesOfType("revoke", since, 0, 0).empty());  // no connection to send it on
}

TEST_F(SlowReconnect, ExpiryEndsTheSessionDuringTheWait) {
  server.control("POST", "/_control/ready", json::object{{"expires_at", nowUnix() + 3}});
  pairOnline();
  server.control("POST", "/_control/devices/current/drop", json::object{});
  ASSERT_TRUE(eventually([&] { return state() == "reconnecting"; }));
  ASSERT_TRUE(eventually([&] { return state() == "disconnected"; }, milliseconds(10'000))) << state();
}

TEST_F(Channel, ExpiryEndsAServedSession) {
  server.control("POST", "/_control/ready", json::object{{"expires_at", nowUnix() + 2}});
  pairOnline();
  ASSERT_TRUE(eventually([&] { return state() == "disconnected"; }, milliseconds(10'000))) << state();
}

class QuickSilence : public Channel {
 protected:
  ClientOptions options() override {
    auto o = fastOptions(dir);
    o.heartbeat = milliseconds(200);
    o.silence = milliseconds(1000);
    return o;
  }
};

TEST_F(QuickSilence, HeartbeatsKeepTheChannelAndSilenceDropsIt) {
  pairOnline();
  std::int64_t since = server.nextEvent();
  // Acknowledged heartbeats keep the connection past several silence limits.
  ASSERT_GE(messagesOfType("heartbeat", since, 8, 10).size(), 8u);
  EXPECT_TRUE(server.events("kind=disconnected&since=" + std::to_string(since), 0, 0).empty());
  EXPECT_EQ(messagesOfType("heartbeat", since)[0].at("raw"), "{\"type\":\"heartbeat\"}\n");

  server.control("POST", "/_control/devices/current/silence", json::object{{"silent", true}});
  std::int64_t quiet = server.nextEvent();
  ASSERT_EQ(server.events("kind=disconnected&since=" + std::to_string(quiet), 1).size(), 1u);
  ASSERT_EQ(server.events("kind=connected&type=hello&since=" + std::to_string(quiet), 1).size(), 1u);
  ASSERT_TRUE(eventually([&] { return state() == "online"; }));
}

// Calls that take their time, released by the test.
class HeldCalls : public Channel {
 protected:
  ClientOptions options() override {
    auto o = fastOptions(dir);
    o.execute = [this](const Context&, const files::Frame& frame) {
      std::unique_lock lock(mu);
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      files::FileResult r;
      r.Kind = "local_file";
      r.Status = "ok";
      r.Path = frame.CallID;
      return r;
    };
    return o;
  }
  void TearDown() override { release(); }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool released = false;
};

TEST_F(HeldCalls, FifthCallIsBusyAndARepeatedIdGetsNoAnswer) {
  pairOnline();
  std::int64_t since = server.nextEvent();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(std::string(31, 'a') + char('0' + i));
    server.control("POST", "/_control/devices/current/call",
                   json::object{{"call_id", ids.back()}, {"grant_id", std::string(32, 'b')}});
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return running >= 1; }));
  }
  // A repeat of a running call's id: ignored.
  server.control("POST", "/_control/devices/current/call",
                 json::object{{"call_id", ids[0]}, {"grant_id", std::string(32, 'b')}});
  // The fifth call: answered at once with the busy result.
  auto busy = call({{"call_id", std::string(32, 'e')}, {"grant_id", std::string(32, 'b')}});
  EXPECT_EQ(toJson(busy.at("result")),
            R"({"kind":"local_error","status":"failed","error":"device_busy"})");
  release();
  auto results = messagesOfType("result", since, 5);
  ASSERT_EQ(results.size(), 5u);
  // A probe afterwards proves that nothing else was on its way.
  call({{"tool", "device_status"}});
  results = messagesOfType("result", since, 6);
  ASSERT_EQ(results.size(), 6u);
  int firstAnswers = 0;
  for (auto& r : results)
    if (r.at("message").at("call_id").as_string() == ids[0]) ++firstAnswers;
  EXPECT_EQ(firstAnswers, 1);
}

TEST_F(HeldCalls, CancelReachesTheRunningCall) {
  pairOnline();
  server.control("POST", "/_control/devices/current/call",
                 json::object{{"call_id", std::string(32, 'c')}, {"grant_id", std::string(32, 'b')}});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return running >= 1; }));
  }
  std::int64_t since = server.nextEvent();
  send({{"type", "cancel"}, {"call_id", std::string(32, 'c')}});
  release();
  // The call still answers once.
  EXPECT_EQ(messagesOfType("result", since, 1).size(), 1u);
}
