// The figures a scope measures on a window, and the pieces they are built
// from (totals, rising crossings): the same for a copied window and for the
// history's blocks read in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvat::view {

struct Measures {
    std::size_t samples = 0;
    std::size_t runs = 0;   // of samples without a gap
    std::uint64_t end = 0;  // one past the window's last sample
    double min = 0, max = 0, mean = 0, rms = 0;
    // Rising crossings of the middle level (with a hysteresis of a tenth of
    // the peak-to-peak) at intervals that agree within 10 %, at least two
    // of them; 0: not periodic in the window.
    double frequencyHz = 0;
};

// Smallest and largest sample, their sum and the sum of their squares.
struct Totals {
    std::size_t samples = 0;
    float min = 0, max = 0;
    double sum = 0, squares = 0;
    void Add(const Totals& o);
};
Totals Summarise(const float* v, std::size_t n);

// The rising crossings that Measure's frequency comes from, fed the
// window's samples in order, run by run. A stretch of samples that would
// change nothing (see Idle) may be skipped, so that a window held in
// blocks whose smallest and largest samples are known is read only where
// the signal crosses.
class Crossings {
  public:
    // The window's smallest and largest sample.
    Crossings(double min, double max);
    // After a gap: no interval spans it.
    void BeginRun();
    void Take(const float* v, std::size_t n);
    // Whether samples all within [min, max] leave every crossing as it is.
    bool Idle(float min, float max) const;
    // Passes n such samples, the last of them `last`.
    void Skip(std::size_t n, float last);
    // Two intervals so far differ too much for any median to hold both
    // within 10 %: the window is not periodic, whatever comes, and the
    // rest of it need not be read.
    bool Settled() const { return settled_; }
    // 0: not periodic.
    double FrequencyHz(double sampleRate) const;

  private:
    void Interval(double d);

    double mid_, low_, high_;
    bool armed_ = false;
    bool begun_ = false;  // a sample of this run taken
    double up_ = -1, last_ = -1;
    double prev_ = 0;
    std::size_t index_ = 0;  // samples taken so far, all runs
    std::vector<double> intervals_;
    double shortest_ = 0, longest_ = 0;
    bool settled_ = false;
};

}  // namespace korvat::view
