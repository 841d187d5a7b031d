/*
 * Looks up a bundled asset by scanning for its exact, case-sensitive address.
 */
#include "window/assets.h"

namespace kestrin::window {

const Asset* FindAsset(std::string_view address) {
  for (const Asset& asset : Assets()) {
    if (asset.address == address) return &asset;
  }
  return nullptr;
}

}  // namespace kestrin::window
