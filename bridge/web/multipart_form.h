#pragma once
// The one piece of multipart/form-data (RFC 7578) that the app page's upload needs: the content
// of a named part of a form a browser sent. Reads without copying; stateless, safe from any
// thread.

#include <optional>
#include <string_view>

namespace bridge {

// The content of the part named `name` in `body`, sent with the Content-Type `contentType`;
// nullopt when that is no multipart/form-data with a boundary, the body does not follow it, or
// no part has that name.
std::optional<std::string_view> formPart(std::string_view contentType, std::string_view body,
                                         std::string_view name);

}  // namespace bridge
