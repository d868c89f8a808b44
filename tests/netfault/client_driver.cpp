// The desktop's client side for the network-fault tests, as one small
// process that runs in its own network namespace: the company client paired
// as a device with one writable granted directory (the real device channel
// with its production timings, the real file service and journal) and the
// local UI server with its API proxy in front of the same company server.
//
// usage: netfault_client <root> <pairing code> <granted dir> <journal dir>
//                        <local UI records dir> <workspace archive (zip)>
//                        [<root for the proxy>]
//
// The proxy may be given another address of the same server, so that the
// test can tell the proxy's connections from the channel's on the wire.
// Prints JSON lines on standard output: one "ready" line (device, grant,
// local UI origin, key and cookie name), then a "status" line at every change
// of the device state, stamped with CLOCK_MONOTONIC seconds so that the test
// can lay them beside its own clock. Ends on "quit" or the end of its input.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "company/client.h"
#include "localui/server.h"

using namespace kestrune;

namespace {

std::mutex outMu;

void emit(json::object line) {
  line["t"] =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::lock_guard lock(outMu);
  std::cout << toJson(line) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    std::cerr << "usage: netfault_client <root> <code> <granted dir> <journal dir> <records dir> "
                 "<archive>\n";
    return 64;
  }
  const std::string root = argv[1];
  company::ClientOptions options;
  options.journal = std::filesystem::path(argv[4]);
  auto client = company::NewClient(options);

  auto paired =
      client->Pair(Context::background(), root, argv[2], "netfault", company::kDevicePlatform);
  if (!paired) {
    emit({{"event", "error"}, {"stage", "pair"}, {"message", paired.error().message()}});
    return 2;
  }
  auto grant = client->AddGrant(Context::background().withTimeout(std::chrono::seconds(10)),
                                argv[3], true, true);
  if (!grant) {
    emit({{"event", "error"}, {"stage", "grant"}, {"message", grant.error().message()}});
    return 2;
  }
  std::ifstream in(argv[6], std::ios::binary);
  std::stringstream archive;
  archive << in.rdbuf();
  auto ui = localui::Server::start(argc == 8 ? argv[7] : root, archive.str(), argv[5]);
  if (!ui) {
    emit({{"event", "error"}, {"stage", "local ui"}, {"message", ui.error().message()}});
    return 2;
  }

  const auto status = client->Status();
  emit({{"event", "ready"},
        {"device_id", status.DeviceID},
        {"grant_id", grant->ID},
        {"grant_version", grant->Version},
        {"origin", (*ui)->origin()},
        {"key", (*ui)->key()},
        {"cookie", (*ui)->cookieName()}});

  std::atomic<bool> stop{false};
  std::thread watch([&] {
    std::string last;
    while (!stop) {
      const auto now = client->Status();
      if (now.State != last) {
        last = now.State;
        emit({{"event", "status"}, {"state", now.State}});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
  }
  stop = true;
  watch.join();
  (*ui)->close();
  client->Close(false);
  emit({{"event", "closed"}});
  return 0;
}
