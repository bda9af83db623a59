#pragma once
// Joining path parts onto a URL, as feed discovery does with a page's relative link target.
// This is a lexical path join, not RFC 3986 reference resolution: "/x", "//x" and "?x" are
// appended as path segments too. Stateless; safe from any thread.

#include <span>
#include <string>
#include <string_view>

#include "nostr/error.h"

namespace feeds {

// `base` with its decoded path replaced by the cleaned join of that path and the non-empty
// `paths` (runs of "/" made one, "." and ".." resolved lexically, no trailing "/"), written
// out with the path percent-encoded ("?" as %3F, space as %20) and a leading "/" when the URL
// has an authority; user information, query and fragment of `base` are kept. With no parts
// the URL is returned as written out again. An error when `base` does not parse as a URL.
nostr::Result<std::string> urljoin(std::string_view base, std::span<const std::string_view> paths);

}  // namespace feeds
