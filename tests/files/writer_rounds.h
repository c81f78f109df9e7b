// Rounds with values that tell every row and column apart, for the writer
// tests: round r, row s, column k holds r * 1e4 + s * 10 + k (volts), and a
// column's block is missing (NaN) where the round's mask says.
#pragma once

#include <cstdint>
#include <vector>

#include "acquire/assembler.h"

namespace korvat::test {

class WriterRounds {
  public:
    explicit WriterRounds(std::size_t columns);
    // Round r's rows (valid until the next call); every 5th round misses
    // its last column.
    const acquire::Rows& Make(std::uint64_t r);
    static float Value(std::uint64_t round, unsigned s, std::size_t k);
    static bool Missing(std::uint64_t round, std::size_t k, std::size_t columns) {
        return round % 5 == 4 && k + 1 == columns;
    }

  private:
    std::size_t columns_;
    std::vector<float> values_;
    std::vector<std::int64_t> times_;
    acquire::Rows rows_;
};

}  // namespace korvat::test
