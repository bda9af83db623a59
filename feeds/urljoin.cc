#include "feeds/urljoin.h"

#include <boost/url.hpp>
#include <exception>
#include <vector>

namespace feeds {
namespace {

// Lexical cleaning: runs of "/" become one, "." goes, ".." takes the segment before it with it
// (and is dropped right after the root), no trailing "/". An emptied relative path is "".
std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> segments;
  std::size_t keptParents = 0;  // leading ".." of a relative path, which nothing can remove
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment != "..") {
      segments.push_back(segment);
    } else if (segments.size() > keptParents) {
      segments.pop_back();
    } else if (!rooted) {
      segments.push_back(segment);
      ++keptParents;
    }
  }
  std::string cleaned = rooted ? "/" : "";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += segments[i];
  }
  return cleaned;
}

// Pages and pasted URLs often carry raw non-ASCII text or characters such as a space or "|"
// that a URI may not hold; they are read as the percent-encoded bytes they stand for, as
// HTTP clients send them. Control characters and broken "%" escapes still fail to parse.
std::string encodeStrayBytes(std::string_view text) {
  static constexpr std::string_view kStray = " \"<>\\^`{|}";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || kStray.find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// The non-empty parts joined with "/", before cleaning.
std::string joinParts(const std::string& path, std::span<const std::string_view> parts) {
  std::string joined = path;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

}  // namespace

nostr::Result<std::string> urljoin(std::string_view base, std::span<const std::string_view> paths) {
  const std::string encodedBase = encodeStrayBytes(base);
  boost::system::result<boost::urls::url_view> parsed =
      boost::urls::parse_uri_reference(encodedBase);
  if (!parsed) {
    return nostr::Fail("parse \"" + std::string(base) + "\": " + parsed.error().message());
  }
  try {
    boost::urls::url url(*parsed);
    if (!paths.empty()) {
      std::string joined = joinParts(url.path(), paths);
      // With an authority the path is absolute, so ".." can never climb above the host.
      if (url.has_authority() && !joined.empty() && joined.front() != '/') joined.insert(0, "/");
      url.set_path(cleanPath(joined));
    }
    return std::string(url.buffer());
  } catch (const std::exception& e) {
    return nostr::Fail("join \"" + std::string(base) + "\": " + e.what());
  }
}

}  // namespace feeds
