/*
 * Serves the generated relay constants: a fixed two-entry list, and the pinned host keys looked up
 * by exact address.
 */
#include "tunnel/relays.h"

#include "relays_generated.h"

namespace tessavo {

const std::array<RelayEntry, 2>& relayList() {
  // Allocated once and never destroyed, so the reference stays valid through static teardown.
  static const auto& list = *new std::array<RelayEntry, 2>{
      RelayEntry{std::string(generated::kPrimaryAddr), "tcp"},
      RelayEntry{std::string(generated::kSecondaryAddr), "tcp"},
  };
  return list;
}

std::span<const RelayHostKey> relayHostKeys(std::string_view addr) {
  if (addr == generated::kPrimaryAddr) return generated::kPrimaryKeys;
  if (addr == generated::kSecondaryAddr) return generated::kSecondaryKeys;
  return {};
}

}  // namespace tessavo
