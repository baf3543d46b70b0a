/*
 * Checks the text that Json and its number and string helpers produce, and the insertion order
 * that Json objects, OrderedMap and OrderedSet keep. Each test builds its own input and compares
 * it with literal text or key lists, so no state passes between them. The escaping test takes
 * dump() as the reference and also parses that output back, which holds writer and parser to each
 * other.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/ordered_map.h"

using namespace tonvik;

TEST(JsonNumbers, ShortestFormWithAtLeastOneDecimal) {
  const std::vector<std::pair<double, std::string>> cases = {{30.0, "30.0"},     {0.1, "0.1"},    {-2.0, "-2.0"},
                                                             {3.0625, "3.0625"}, {1e21, "1e+21"}, {0.0, "0.0"}};
  // Compares exact text: 30.0 has to keep its ".0", while 1e21 stays in exponent form without one.
  for (const auto& [value, text] : cases) EXPECT_EQ(json::formatNumber(value), text) << value;
}

TEST(JsonOrder, KeysKeepInsertionOrder) {
  Json j = Json::object();
  j["zeta"] = 1;
  j["alpha"] = 2;
  j["mid"] = 3;
  EXPECT_EQ(j.dump(), R"({"zeta":1,"alpha":2,"mid":3})");
  EXPECT_EQ(Json::parse(R"({"b":1,"a":2})").dump(), R"({"b":1,"a":2})");
}

TEST(OrderedContainers, IterateInInsertionOrderAndReplaceInPlace) {
  OrderedMap<QString, int> m;
  m[QStringLiteral("b")] = 1;
  m.insertOrAssign(QStringLiteral("a"), 2);
  m.insertOrAssign(QStringLiteral("b"), 3);
  // Assigning "b" again turns its 1 into 3 without moving it behind "a".
  EXPECT_EQ(m.keys(), (std::vector<QString>{"b", "a"}));
  EXPECT_EQ(*m.get(QStringLiteral("b")), 3);
  EXPECT_TRUE(m.remove(QStringLiteral("b")));
  EXPECT_FALSE(m.remove(QStringLiteral("b")));

  OrderedSet<QString> s{QStringLiteral("x"), QStringLiteral("y")};
  // A duplicate is refused and keeps its place, so "x" is still first afterwards.
  EXPECT_FALSE(s.insert(QStringLiteral("x")));
  EXPECT_TRUE(s.insert(QStringLiteral("a")));
  EXPECT_EQ(s.first(), QStringLiteral("x"));
  EXPECT_EQ(s.values(), (std::vector<QString>{"x", "y", "a"}));
}

// A text written piece by piece as a string's inside reads back as the text,
// escaped exactly as dump() escapes it wherever the pieces are cut.
TEST(JsonStrings, EscapedContentEqualsDumpAtEveryCut) {
  const std::vector<std::string> texts = {
      "",
      R"({"stem":[{"name":"a \"quoted\" \\ path"}]})",
      std::string("controls \b\f\n\r\t and \x01\x1f end"),
      "UTF-8 \xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5 and DEL \x7f",
  };
  for (const std::string& text : texts) {
    const std::string want = Json(text).dump();
    // Both ends count as cuts, giving one empty piece each. Other cuts fall inside multi-byte
    // UTF-8 characters, whose bytes must pass through even when split.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      std::string got = "\"";
      auto sink = [&got](std::string_view piece) { got += piece; };
      json::writeEscapedStringContent(std::string_view(text).substr(0, cut), sink);
      json::writeEscapedStringContent(std::string_view(text).substr(cut), sink);
      got += '"';
      ASSERT_EQ(got, want) << "cut at " << cut;
    }
    EXPECT_EQ(Json::parse(want).get<std::string>(), text);
  }
}
