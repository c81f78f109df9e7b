// The base64 the streams carry: the standard's own examples, and columns
// that end on every padding and cross the encoder's chunks read back as the
// codes they hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_text.h"
#include "view/encode.h"

namespace korvat::view {
namespace {

TEST(ViewEncode, BytesAsTheStandardHasThem) {
    const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"},
                                                         {"\xff\xfe\x80", "//6A"}};
    for (const auto& [in, want] : cases) {
        std::string out = "x";  // appended to what is there
        AppendBase64(reinterpret_cast<const unsigned char*>(in.data()), in.size(), &out);
        EXPECT_EQ(out, "x" + want) << in;
    }
}

TEST(ViewEncode, ColumnsReadBackAsTheirCodes) {
    for (const std::size_t n : {0u, 1u, 2u, 3u, 767u, 768u, 769u, 2305u}) {
        SCOPED_TRACE(n);
        std::vector<Column> columns(n);
        for (std::size_t i = 0; i < n; ++i)
            columns[i] = {static_cast<std::int16_t>(-32768 + 37 * i),
                          static_cast<std::int16_t>(32767 - 53 * i)};
        std::string text;
        AppendBase64(columns, &text);
        ASSERT_EQ(text.size(), (4 * n + 2) / 3 * 4);
        const std::vector<unsigned char> bytes = test::Unbase64(text);
        ASSERT_EQ(bytes.size(), 4 * n);
        for (std::size_t i = 0; i < n; ++i) {
            const auto lo = static_cast<std::int16_t>(bytes[4 * i] | bytes[4 * i + 1] << 8);
            const auto hi = static_cast<std::int16_t>(bytes[4 * i + 2] | bytes[4 * i + 3] << 8);
            ASSERT_EQ(lo, columns[i].min) << i;
            ASSERT_EQ(hi, columns[i].max) << i;
        }
    }
}

}  // namespace
}  // namespace korvat::view
