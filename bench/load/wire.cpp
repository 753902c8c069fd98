/*
 * Builds the shared bulk block once, on first use, from ByteStream seed 1, and never frees it.
 */
#include "bench/load/wire.h"

#include <vector>

namespace bench {

const unsigned char* bulkBlock() {
  static const std::vector<unsigned char>& block = *[] {
    auto* b = new std::vector<unsigned char>(kBulkBlock);
    ByteStream(1).fill(b->data(), b->size());
    return b;
  }();
  return block.data();
}

}  // namespace bench
