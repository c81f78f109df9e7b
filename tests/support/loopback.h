// Whether this system sends from every loopback address a socket is bound
// to. Tests that play a second host on 127.0.0.2 and up need it; Wine binds
// such datagram sockets to the any-address, so their datagrams come from
// 127.0.0.1 and the second host cannot be told from the first.
#pragma once

#include <gtest/gtest.h>

namespace korvat::test {

// Probed once: a socket bound to 127.0.0.2 sends to one on 127.0.0.1.
bool DistinctLoopbackSources();

}  // namespace korvat::test

// Skips the current test where DistinctLoopbackSources() does not hold.
#define KORVAT_NEEDS_DISTINCT_LOOPBACK_SOURCES()                                  \
    if (!::korvat::test::DistinctLoopbackSources())                               \
    GTEST_SKIP() << "datagrams from 127.0.0.2 and up arrive from 127.0.0.1 here " \
                    "(Wine binds their sockets to the any-address)"
