// The JSON writer: composition, symbols, numbers, escaping.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "agent_json.h"

using namespace quor::agent;

TEST(JsonHelper, ComposesAnObjectPieceByPiece) {
    std::stringstream ss;
    JsonHelper::serialize(ss, OBJECT_START);
    JsonHelper::serialize(ss, "name", "value", COMMA);
    JsonHelper::serialize(ss, "n", 0.5, COMMA);
    JsonHelper::serialize(ss, std::string("list"), ARRAY_START);
    JsonHelper::serialize(ss, OBJECT_START);
    // The largest unsigned 64-bit value is written in full, with no sign or exponent.
    JsonHelper::serialize(ss, "u", 18446744073709551615ul, COMMA);
    JsonHelper::serialize(ss, "l", -42l, OBJECT_END);
    JsonHelper::serialize(ss, ARRAY_END);
    JsonHelper::serialize(ss, COMMA);
    JsonHelper::serialize(ss, std::string("o"), OBJECT_START);
    // DEFAULT adds nothing after the value, and 0.1234567 is written with six significant digits
    // as 0.123457.
    JsonHelper::serialize(ss, "f", 0.1234567, DEFAULT);
    JsonHelper::serialize(ss, OBJECT_END);
    JsonHelper::serialize(ss, OBJECT_END);
    EXPECT_EQ(ss.str(),
              "{\"name\": \"value\",\"n\": 0.5,\"list\": [{\"u\": 18446744073709551615,\"l\": -42}],"
              "\"o\": {\"f\": 0.123457}}");
}

TEST(JsonHelper, SymbolsKeysAndNumbers) {
    std::stringstream ss;
    JsonHelper::serialize(ss, std::string("k"), DEFAULT);
    // A value outside the known symbols writes nothing, as the expected text shows right after
    // "k".
    JsonHelper::serialize(ss, static_cast<JsonSymbol>(9));
    // An empty key is still quoted, giving "": "v", and symbol -1 adds nothing after the value.
    JsonHelper::serialize(ss, "", "v", static_cast<JsonSymbol>(-1));
    JsonHelper::serialize(ss, COLON);
    JsonHelper::serialize(ss, "e", 1e-07, DEFAULT);
    EXPECT_EQ(ss.str(), "\"k\"\"\": \"v\":\"e\": 1e-07");
}

TEST(JsonHelper, EscapesTextAndWritesNonFiniteNumbersAsNull) {
    std::stringstream ss;
    JsonHelper::serialize(ss, "q\"k", "a\"b\\c\n\x01\t", COMMA);
    // NaN and infinities of either sign have no JSON form, so each is written as null.
    JsonHelper::serialize(ss, "nan", std::nan(""), COMMA);
    JsonHelper::serialize(ss, "inf", -std::numeric_limits<double>::infinity(), DEFAULT);
    EXPECT_EQ(ss.str(), "\"q\\\"k\": \"a\\\"b\\\\c\\n\\u0001\\t\",\"nan\": null,\"inf\": null");
}
