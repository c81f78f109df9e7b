// The view's threads by name ("korvat-view", "korvat-reduce"), as `top -H`
// and the cost benchmark (bench/view_cost.py) see them; where the platform
// has no names, nothing.
#pragma once

namespace korvat::view {

// Names the calling thread; at most 15 characters are kept.
void NameThisThread(const char* name);

}  // namespace korvat::view
