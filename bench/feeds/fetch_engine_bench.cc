// The fetch engine under a crowd: N downloads (10,000 by default) in flight at once against a
// local server in a child process that listens on N/8 loopback addresses (so that the bounds per
// name and per address queue none of them) and answers nothing until all N requests are in.
// Prints the process's peak thread count while they are in flight and the time until the last
// one is done. With one thread per download, as a waiting client has, this takes N threads.
// Usage: fetch_engine_bench [downloads]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "feeds/curl_fetcher.h"
#include "feeds/fetch_engine.h"
#include "tests/support/crowd_server.h"

namespace {

using Clock = std::chrono::steady_clock;

void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::size_t threadCount() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// The server's half: writes its origins, one a line, then serves until the pipe closes.
[[noreturn]] void serve(std::size_t downloads, std::size_t addresses, int origins, int quit) {
  raiseDescriptorLimit();
  tavrin_test::CrowdServer server(tavrin_test::CrowdOptions{
      .addresses = tavrin_test::loopbackAddresses(addresses), .holdUntil = downloads});
  std::string lines;
  for (std::size_t i = 0; i < addresses; ++i) lines += server.Url(i, "") + "\n";
  for (std::size_t written = 0; written < lines.size();) {
    const ssize_t n = write(origins, lines.data() + written, lines.size() - written);
    if (n <= 0) std::_Exit(1);
    written += static_cast<std::size_t>(n);
  }
  close(origins);
  char byte = 0;
  [[maybe_unused]] const ssize_t ended = read(quit, &byte, 1);
  std::_Exit(0);
}

std::vector<std::string> readOrigins(int from, std::size_t count) {
  std::vector<std::string> origins;
  std::string text;
  char buffer[65536];
  while (origins.size() < count) {
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = text.find('\n')) != std::string::npos) {
      origins.push_back(text.substr(0, end));
      text.erase(0, end + 1);
    }
  }
  return origins;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t downloads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const feeds::EngineLimits limits;
  const std::size_t addresses = (downloads + limits.maxPerHost - 1) / limits.maxPerHost;
  int originPipe[2];
  int quitPipe[2];
  if (pipe(originPipe) != 0 || pipe(quitPipe) != 0) return 1;
  // The server's descriptors go in a process of their own, and its thread is not counted.
  const pid_t child = fork();
  if (child == 0) {
    close(originPipe[0]);
    close(quitPipe[1]);
    serve(downloads, addresses, originPipe[1], quitPipe[0]);
  }
  close(originPipe[1]);
  close(quitPipe[0]);
  const std::vector<std::string> origins = readOrigins(originPipe[0], addresses);
  if (origins.size() != addresses) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  raiseDescriptorLimit();

  std::size_t peak = threadCount();
  std::atomic<std::size_t> ok{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<std::size_t> done{0};
  std::string firstError;
  std::atomic<bool> errorKept{false};
  std::atomic<int64_t> firstAnswer{0};  // ns after the start: all requests were in by then
  const auto started = Clock::now();
  {
    feeds::FetchEngine engine(limits);
    feeds::CurlFetcher client(engine, feeds::feedClientOptions());
    for (std::size_t i = 0; i < downloads; ++i) {
      client.StartGet(origins[i % addresses] + "/feed?" + std::to_string(i),
                      [&](nostr::Result<feeds::HttpResponse> response) {
                        if (response && response->status == 200) {
                          ok.fetch_add(1);
                        } else {
                          failed.fetch_add(1);
                          if (!errorKept.exchange(true)) {
                            firstError = response ? std::to_string(response->status)
                                                  : response.error().message();
                          }
                        }
                        if (done.fetch_add(1) == 0) {
                          firstAnswer = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            Clock::now() - started)
                                            .count();
                        }
                      });
    }
    while (done.load() < downloads && Clock::now() - started < std::chrono::seconds(120)) {
      peak = std::max(peak, threadCount());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  close(quitPipe[1]);
  waitpid(child, nullptr, 0);

  std::printf("downloads in flight at once: %zu over %zu loopback addresses\n", downloads,
              addresses);
  std::printf("completed: %zu ok, %zu failed%s%s\n", ok.load(), failed.load(),
              failed.load() > 0 ? "; first error: " : "", firstError.c_str());
  std::printf("peak threads of the process: %zu\n", peak);
  std::printf("time until all were in flight (the first answer): %.3f s\n",
              static_cast<double>(firstAnswer.load()) / 1e9);
  std::printf("time until the last was done: %.3f s\n", seconds);
  return ok.load() == downloads && peak < 64 ? 0 : 1;
}
