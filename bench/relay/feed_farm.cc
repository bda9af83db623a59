// Many distinct feeds for load runs, and their registration.
//
//   feed_farm serve <port> <feeds> [items=50] [channel=undated|dated]
//       Serves /feed/<n>.xml for n in [0, feeds) on 127.0.0.1:<port>: an RSS document of
//       `items` items whose texts name n, so no two feeds make the same events. Every item has
//       a date; the channel has one only when `dated` (then the profile, too, is signed once
//       instead of for each second that asks for it). HTTP/1.1 with keep-alive, one thread per
//       connection. Runs until killed.
//   feed_farm register <db directory> <port> <feeds> <authors file>
//       Writes the registry records of those feeds, keyed by the public keys that SECRET (from
//       the environment) gives their URLs, as registration would, and writes the public keys to
//       <authors file>, one per line, in feed order. The relay must not be running. With
//       REGISTRY_URL set, the records go to that PostgreSQL registry instead.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "bridge/core/entity.h"
#include "bridge/core/feed_keys.h"
#include "bridge/postgres/postgres_store.h"
#include "bridge/state/feed_registry.h"
#include "nostr/event.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

std::string feedUrl(int port, int n) {
  return "http://127.0.0.1:" + std::to_string(port) + "/feed/" + std::to_string(n) + ".xml";
}

struct FarmShape {
  int items = 50;
  bool channelDated = false;
};

std::string feedDocument(int n, FarmShape shape) {
  const std::string name = std::to_string(n);
  std::string body = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Feed " + name +
                     "</title><link>https://farm.example/" + name +
                     "/</link><description>Items of feed " + name + "</description>";
  if (shape.channelDated) body += "<pubDate>Mon, 02 Jan 2023 11:00:00 GMT</pubDate>";
  for (int i = 0; i < shape.items; ++i) {
    const std::string item = std::to_string(i);
    body += "<item><title>Item " + item + " of feed " + name +
            "</title><link>https://farm.example/" + name + "/" + item +
            "</link><description>&lt;p&gt;Some text of item " + item +
            " with a little &lt;b&gt;markup&lt;/b&gt; in it.&lt;/p&gt;</description>"
            "<pubDate>Mon, 02 Jan 2023 10:" +
            std::to_string(10 + i % 50) + ":00 GMT</pubDate></item>";
  }
  return body + "</channel></rss>";
}

void serveConnection(tcp::socket socket, int feeds, FarmShape shape) {
  beast::flat_buffer buffer;
  beast::error_code error;
  for (;;) {
    http::request<http::string_body> request;
    http::read(socket, buffer, request, error);
    if (error) return;
    http::response<http::string_body> response;
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    const std::string target(request.target());
    int n = -1;
    if (target.starts_with("/feed/") && target.ends_with(".xml")) {
      n = std::atoi(target.substr(6, target.size() - 10).c_str());
    }
    if (n >= 0 && n < feeds) {
      response.result(http::status::ok);
      response.set(http::field::content_type, "application/rss+xml");
      response.body() = feedDocument(n, shape);
    } else {
      response.result(http::status::not_found);
    }
    response.prepare_payload();
    http::write(socket, response, error);
    if (error || !response.keep_alive()) return;
  }
}

int serve(int port, int feeds, FarmShape shape) {
  net::io_context io;
  tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
  std::printf("serving %d feeds of %d items on 127.0.0.1:%d\n", feeds, shape.items, port);
  std::fflush(stdout);
  for (;;) {
    tcp::socket socket = acceptor.accept();
    std::thread(serveConnection, std::move(socket), feeds, shape).detach();
  }
}

int registerFeeds(const std::string& directory, int port, int feeds, const std::string& out) {
  const char* secret = std::getenv("SECRET");
  if (secret == nullptr) {
    std::fprintf(stderr, "SECRET is not set\n");
    return 1;
  }
  // With REGISTRY_URL the records go to that PostgreSQL registry instead, as the relay would.
  const char* registryUrl = std::getenv("REGISTRY_URL");
  auto registry = registryUrl == nullptr ? bridge::FeedRegistry::Open(directory) : [&] {
    auto store = bridge::openPostgresStore(bridge::PostgresOptions{.url = registryUrl});
    if (!store)
      return nostr::Result<std::unique_ptr<bridge::FeedRegistry>>(std::unexpected(store.error()));
    return bridge::FeedRegistry::Over(std::move(*store));
  }();
  if (!registry) {
    std::fprintf(stderr, "%s\n", registry.error().message().c_str());
    return 1;
  }
  std::ofstream authors(out);
  for (int n = 0; n < feeds; ++n) {
    const std::string url = feedUrl(port, n);
    auto pubkey = nostr::publicKeyOf(bridge::privateKeyFromFeed(secret, url));
    if (!pubkey || !(*registry)->Set(*pubkey, bridge::encodeEntity(bridge::Entity{"", url}))) {
      std::fprintf(stderr, "cannot register %s\n", url.c_str());
      return 1;
    }
    authors << *pubkey << '\n';
  }
  return authors ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "serve" && argc >= 4 && argc <= 6) {
    const std::string channel = argc > 5 ? argv[5] : "undated";
    if (channel == "undated" || channel == "dated") {
      return serve(std::atoi(argv[2]), std::atoi(argv[3]),
                   FarmShape{argc > 4 ? std::atoi(argv[4]) : 50, channel == "dated"});
    }
  }
  if (command == "register" && argc == 6) {
    return registerFeeds(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  }
  std::fprintf(stderr,
               "usage: feed_farm serve <port> <feeds> [items] [undated|dated]\n"
               "       feed_farm register <db directory> <port> <feeds> <authors file>\n");
  return 2;
}
