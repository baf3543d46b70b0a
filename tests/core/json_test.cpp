#include <gtest/gtest.h>

#include "core/json.h"
#include "core/ordered_map.h"

using namespace tonvik;

TEST(JsonNumbers, ShortestFormWithAtLeastOneDecimal) {
  const std::vector<std::pair<double, std::string>> cases = {{30.0, "30.0"},     {0.1, "0.1"},    {-2.0, "-2.0"},
                                                             {3.0625, "3.0625"}, {1e21, "1e+21"}, {0.0, "0.0"}};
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
  EXPECT_EQ(m.keys(), (std::vector<QString>{"b", "a"}));
  EXPECT_EQ(*m.get(QStringLiteral("b")), 3);
  EXPECT_TRUE(m.remove(QStringLiteral("b")));
  EXPECT_FALSE(m.remove(QStringLiteral("b")));

  OrderedSet<QString> s{QStringLiteral("x"), QStringLiteral("y")};
  EXPECT_FALSE(s.insert(QStringLiteral("x")));
  EXPECT_TRUE(s.insert(QStringLiteral("a")));
  EXPECT_EQ(s.first(), QStringLiteral("x"));
  EXPECT_EQ(s.values(), (std::vector<QString>{"x", "y", "a"}));
}
