// Page loads against a running relay, and a registry of many feeds to give it a large page.
//
//   page_load fill <db directory> <feeds>
//       Writes <feeds> registry records straight into the LMDB registry in <db directory>, in
//       transactions of 10,000, keyed by the public keys that SECRET (from the environment, or
//       "bench secret") gives their URLs. The relay must not be running.
//   page_load load <port> <parallel> [bytes per second]
//       <parallel> loads of "/" at once from 127.0.0.1:<port>, each read as fast as it comes or,
//       with a rate, by 1 KiB steps at that rate through a 4 KiB receive buffer. Prints, per
//       load and as min / median / max: time to the first byte, time to the end, bytes.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bridge/core/entity.h"
#include "bridge/core/feed_keys.h"
#include "bridge/state/feed_registry.h"
#include "nostr/event.h"

namespace {

using Clock = std::chrono::steady_clock;

int fill(const std::string& directory, int feeds) {
  const char* secret = std::getenv("SECRET");
  if (secret == nullptr) secret = "bench secret";
  auto registry = bridge::FeedRegistry::Open(directory);
  if (!registry) {
    std::fprintf(stderr, "%s\n", registry.error().message().c_str());
    return 1;
  }
  auto space = (*registry)->store().Space("");
  if (!space) return 1;
  std::vector<bridge::KeyValueSpace::Record> batch;
  for (int n = 0; n < feeds; ++n) {
    const std::string url = "http://127.0.0.1:7448/feed/" + std::to_string(n) + ".xml";
    auto pubkey = nostr::publicKeyOf(bridge::privateKeyFromFeed(secret, url));
    if (!pubkey) return 1;
    batch.emplace_back(*pubkey, bridge::encodeEntity(bridge::Entity{"", url}));
    if (batch.size() == 10000 || n + 1 == feeds) {
      if (!(*space)->PutMany(batch)) {
        std::fprintf(stderr, "cannot write the registry\n");
        return 1;
      }
      batch.clear();
    }
  }
  return 0;
}

struct Load {
  double firstByteMs = -1, totalMs = -1;
  std::size_t bytes = 0;
};

Load loadOnce(int port, long rate) {
  Load load;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rate > 0) {
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const auto started = Clock::now();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return load;
  }
  const std::size_t step = rate > 0 ? 1024 : 1 << 16;
  const auto pause = rate > 0 ? std::chrono::microseconds(1000000L * 1024 / rate)
                              : std::chrono::microseconds(0);
  std::vector<char> buffer(step);
  const auto ms = [&] {
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  };
  for (;;) {
    if (rate > 0) std::this_thread::sleep_for(pause);
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 30000) <= 0) break;
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    if (load.bytes == 0) load.firstByteMs = ms();
    load.bytes += static_cast<std::size_t>(got);
  }
  load.totalMs = ms();
  ::close(fd);
  return load;
}

int load(int port, int parallel, long rate) {
  std::vector<Load> loads(static_cast<std::size_t>(parallel));
  std::vector<std::thread> threads;
  for (auto& one : loads) threads.emplace_back([&one, port, rate] { one = loadOnce(port, rate); });
  for (auto& thread : threads) thread.join();
  const auto show = [&](const char* name, auto field) {
    std::vector<double> values;
    for (const Load& one : loads) values.push_back(field(one));
    std::sort(values.begin(), values.end());
    std::printf("%-16s min %10.1f  median %10.1f  max %10.1f\n", name, values.front(),
                values[values.size() / 2], values.back());
  };
  show("first byte ms", [](const Load& one) { return one.firstByteMs; });
  show("total ms", [](const Load& one) { return one.totalMs; });
  show("bytes", [](const Load& one) { return static_cast<double>(one.bytes); });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "fill" && argc == 4) return fill(argv[2], std::atoi(argv[3]));
  if (command == "load" && argc >= 4) {
    return load(std::atoi(argv[2]), std::atoi(argv[3]), argc > 4 ? std::atol(argv[4]) : 0);
  }
  std::fprintf(stderr,
               "usage: page_load fill <db directory> <feeds>\n"
               "       page_load load <port> <parallel> [bytes per second]\n");
  return 2;
}
