/*
 * Feeds URL parameters straight to the query parser, with no server or database, and looks at the
 * structure it returns. Good input is checked for its select tree, filters and order terms, and
 * bad input for one shared error. Table and column names are not looked up at this stage, so any
 * well-formed name passes.
 */
#include "rest_query.hpp"

#include <gtest/gtest.h>

namespace tonvik::backend {
namespace {

using Params = std::multimap<std::string, std::string>;

TEST(RestQuery, SelectWithEmbeddedRelationAndSpaces) {
  auto query = parseRestQuery(Params{{"select", "*, feedback_votes(user_id)"}});
  ASSERT_TRUE(query.ok());
  ASSERT_EQ(query->select.size(), 2u);
  EXPECT_TRUE(query->select[0].star);
  // The relation is one entry of the list and its columns are its children, so the comma splits
  // just the outer level. The space after the comma is dropped.
  EXPECT_TRUE(query->select[1].embedded);
  EXPECT_EQ(query->select[1].name, "feedback_votes");
  ASSERT_EQ(query->select[1].children.size(), 1u);
  EXPECT_EQ(query->select[1].children[0].name, "user_id");
}

TEST(RestQuery, MissingSelectMeansEverything) {
  auto query = parseRestQuery(Params{{"key", "eq.about_me"}, {"apikey", "k"}});
  ASSERT_TRUE(query.ok());
  ASSERT_EQ(query->select.size(), 1u);
  EXPECT_TRUE(query->select[0].star);
  ASSERT_EQ(query->filters.size(), 1u) << "apikey in the URL is the key, not a filter";
  EXPECT_EQ(query->filters[0].column, "key");
}

// The expression is the raw parameter value, such as "gte.3"; op and value are the two halves
// expected from it.
struct FilterCase {
  std::string expression;
  FilterOp op;
  std::string value;
};

class RestQueryFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(RestQueryFilter, ParsesOperatorAndUnquotesValue) {
  auto query = parseRestQuery(Params{{"title", GetParam().expression}});
  ASSERT_TRUE(query.ok()) << query.error().message;
  ASSERT_EQ(query->filters.size(), 1u);
  EXPECT_EQ(query->filters[0].op, GetParam().op);
  EXPECT_EQ(query->filters[0].value, GetParam().value);
}

// Just the first dot separates operator and value, so "eq.a.b.c" compares with "a.b.c", and "eq."
// with the empty string. Double quotes around a value are removed and \" inside them becomes a
// plain quote. The word after "is" comes out in lower case.
INSTANTIATE_TEST_SUITE_P(Values, RestQueryFilter,
                         ::testing::Values(FilterCase{"eq.plain", FilterOp::Eq, "plain"},
                                           FilterCase{"eq.", FilterOp::Eq, ""},
                                           FilterCase{"eq.a.b.c", FilterOp::Eq, "a.b.c"},
                                           FilterCase{R"(eq."a,b.(c):*")", FilterOp::Eq, "a,b.(c):*"},
                                           FilterCase{R"(eq."say \"hi\"")", FilterOp::Eq, "say \"hi\""},
                                           FilterCase{"neq.x", FilterOp::Neq, "x"},
                                           FilterCase{"gte.3", FilterOp::Gte, "3"},
                                           FilterCase{"is.NULL", FilterOp::Is, "null"}));

TEST(RestQuery, OrderTermsWithDirectionAndNulls) {
  auto query = parseRestQuery(Params{{"order", "created_at.desc.nullslast,title,id.asc.nullsfirst"}});
  ASSERT_TRUE(query.ok());
  ASSERT_EQ(query->order.size(), 3u);
  EXPECT_TRUE(query->order[0].descending);
  // nullsFirst has three states: true, false, and unset when the term does not say, as for "title"
  // below. A plain false there would lose the difference between a default and a request.
  EXPECT_EQ(query->order[0].nullsFirst, false);
  EXPECT_FALSE(query->order[1].descending);
  EXPECT_FALSE(query->order[1].nullsFirst.has_value());
  EXPECT_EQ(query->order[2].nullsFirst, true);
}

class RestQuerySyntaxError : public ::testing::TestWithParam<Params> {};

TEST_P(RestQuerySyntaxError, IsPgrst100) {
  auto query = parseRestQuery(GetParam());
  ASSERT_FALSE(query.ok());
  EXPECT_EQ(query.error().httpStatus, 400);
  EXPECT_EQ(query.error().code, "PGRST100");
}

// Each case breaks one rule: a trailing comma, unbalanced or nameless parentheses, characters
// outside a name, an unknown or absent operator, a wrong word after "is" or in an order term, and
// limits that are not whole numbers from zero up.
INSTANTIATE_TEST_SUITE_P(Queries, RestQuerySyntaxError,
                         ::testing::Values(Params{{"select", "id,"}}, Params{{"select", "feedback_votes(user_id"}},
                                           Params{{"select", "id)"}}, Params{{"select", "(id)"}},
                                           Params{{"select", "id;drop"}}, Params{{"select", "a:b"}},
                                           Params{{"title", "like.x"}}, Params{{"title", "x"}},
                                           Params{{"title", "is.maybe"}}, Params{{"order", "title.sideways"}},
                                           Params{{"order", "title;drop"}}, Params{{"limit", "-1"}},
                                           Params{{"limit", "ten"}}, Params{{"offset", "1.5"}}));

}  // namespace
}  // namespace tonvik::backend
