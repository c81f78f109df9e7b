#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "view/thread_name.h"

namespace korvat::view {

void NameThisThread(const char* name) {
    const std::string kept(name, std::min<std::size_t>(std::strlen(name), 15));
    pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace korvat::view
