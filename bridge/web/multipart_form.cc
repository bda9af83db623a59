#include "bridge/web/multipart_form.h"

#include <algorithm>
#include <string>

namespace bridge {

namespace {

constexpr std::size_t kMaxBoundary = 70;

bool sameText(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view unquoted(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// The value of the parameter `key` in "type; a=1; b=\"2\"", or nullopt.
std::optional<std::string_view> parameter(std::string_view header, std::string_view key) {
  std::size_t start = header.find(';');
  while (start != std::string_view::npos) {
    const std::size_t end = header.find(';', start + 1);
    const std::string_view item = trimmed(header.substr(start + 1, end - start - 1));
    const std::size_t equals = item.find('=');
    if (equals != std::string_view::npos && sameText(trimmed(item.substr(0, equals)), key)) {
      return unquoted(trimmed(item.substr(equals + 1)));
    }
    start = end;
  }
  return std::nullopt;
}

// Whether the part's headers name it `name` (Content-Disposition: form-data; name="...").
bool partNamed(std::string_view headers, std::string_view name) {
  while (!headers.empty()) {
    const std::size_t end = headers.find("\r\n");
    const std::string_view line = headers.substr(0, end);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        sameText(trimmed(line.substr(0, colon)), "content-disposition")) {
      const std::string_view value = trimmed(line.substr(colon + 1));
      return sameText(value.substr(0, value.find(';')), "form-data") &&
             parameter(value, "name") == name;
    }
    if (end == std::string_view::npos) break;
    headers.remove_prefix(end + 2);
  }
  return false;
}

}  // namespace

std::optional<std::string_view> formPart(std::string_view contentType, std::string_view body,
                                         std::string_view name) {
  if (!sameText(trimmed(contentType.substr(0, contentType.find(';'))), "multipart/form-data")) {
    return std::nullopt;
  }
  const auto boundary = parameter(contentType, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > kMaxBoundary) return std::nullopt;
  const std::string delimiter = "\r\n--" + std::string(*boundary);
  // The first delimiter may open the body, without the line break before it.
  const std::string_view opening = std::string_view(delimiter).substr(2);
  std::size_t at = opening.size();
  if (!body.starts_with(opening)) {
    at = body.find(delimiter);
    if (at == std::string_view::npos) return std::nullopt;
    at += delimiter.size();
  }
  while (true) {
    // After a delimiter: "--" ends the form, a line break opens the next part.
    if (body.substr(at, 2) != "\r\n") return std::nullopt;
    const std::size_t headersEnd = body.find("\r\n\r\n", at);
    if (headersEnd == std::string_view::npos) return std::nullopt;
    const std::size_t contentStart = headersEnd + 4;
    const std::size_t contentEnd = body.find(delimiter, contentStart);
    if (contentEnd == std::string_view::npos) return std::nullopt;
    // A part without headers has the blank line at once.
    const std::string_view headers =
        headersEnd > at + 2 ? body.substr(at + 2, headersEnd - at - 2) : std::string_view();
    if (partNamed(headers, name)) {
      return body.substr(contentStart, contentEnd - contentStart);
    }
    at = contentEnd + delimiter.size();
  }
}

}  // namespace bridge
