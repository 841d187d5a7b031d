// The files of the page, bundled into the program at build time (the chart
// library included), so the page works with no network and the server never
// touches the file system for a request.
#pragma once

#include <span>
#include <string_view>

namespace kestrin::window {

struct Asset {
  std::string_view address;  // "/" or "/assets/<name>"
  std::string_view contentType;
  std::string_view body;
};

// Every bundled file.
[[nodiscard]] std::span<const Asset> Assets();

// The file served at address, or nullptr.
[[nodiscard]] const Asset* FindAsset(std::string_view address);

}  // namespace kestrin::window
