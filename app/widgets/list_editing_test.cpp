// The editing pages' rules: uniqueness, add, edit, delete and reorder.
#include <gtest/gtest.h>

#include "app/widgets/list_editing.h"
#include "app/widgets/qml_fixture.h"

namespace app::widgets {
namespace {

class ListEditingTest : public QmlFixture {};

TEST_F(ListEditingTest, ValuesAndKeysMustBeNew) {
  const QStringList items{"a", "b"};
  EXPECT_EQ(listValueError(items, "a", std::nullopt), "Current Value already exists");
  EXPECT_EQ(listValueError(items, "a", QString("a")), "");  // editing it and keeping its text
  EXPECT_EQ(listValueError(items, "b", QString("a")), "Current Value already exists");
  EXPECT_EQ(listValueError(items, "c", std::nullopt), "");
  const TextMap map{{"k1", "v"}, {"k2", "v"}};
  EXPECT_EQ(mapKeyError(map, "k2", QString("k1")), "Current Key already exists");
  EXPECT_EQ(mapKeyError(map, "k1", QString("k1")), "");
  EXPECT_EQ(mapKeyError(map, "k3", std::nullopt), "");
}

TEST_F(ListEditingTest, AddEditDeleteBuildNewLists) {
  EXPECT_EQ(listAddOrEdit({"a", "b"}, "c", std::nullopt), (QStringList{"a", "b", "c"}));
  EXPECT_EQ(listAddOrEdit({"a", "b", "a"}, "z", QString("a")), (QStringList{"z", "b", "a"}));
  EXPECT_EQ(listDelete({"a", "b", "a"}, "a"), (QStringList{"b", "a"}));
  // An edited key keeps its place in the order.
  EXPECT_EQ(mapAddOrEdit({{"a", "1"}, {"b", "2"}, {"c", "3"}}, {"x", "9"}, QString("b")),
            (TextMap{{"a", "1"}, {"x", "9"}, {"c", "3"}}));
  EXPECT_EQ(mapAddOrEdit({{"a", "1"}}, {"b", "2"}, std::nullopt), (TextMap{{"a", "1"}, {"b", "2"}}));
  // Deleting needs key and value to match.
  EXPECT_EQ(mapDelete({{"a", "1"}, {"b", "2"}}, {"a", "2"}), (TextMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(mapDelete({{"a", "1"}, {"b", "2"}}, {"a", "1"}), (TextMap{{"b", "2"}}));
}

TEST_F(ListEditingTest, ReorderRuleAndTheFinalIndexOfADrop) {
  // Reported indexes count positions before the removal: the end of three is 3.
  EXPECT_EQ(reorder(QStringList{"a", "b", "c"}, 0, 3), (QStringList{"b", "c", "a"}));
  EXPECT_EQ(reorder(QStringList{"a", "b", "c"}, 2, 0), (QStringList{"c", "a", "b"}));
  EXPECT_EQ(reorder(QStringList{"a", "b", "c"}, 1, 1), (QStringList{"a", "b", "c"}));
  // A drop at final position 2 (the last row) is reported as 3.
  EXPECT_EQ(reportedIndex(0, 2), 3);
  EXPECT_EQ(reportedIndex(2, 0), 0);
  EditingRules rules;
  EXPECT_EQ(rules.move({"a", "b", "c"}, 0, 2), (QStringList{"b", "c", "a"}));
  EXPECT_EQ(toTextMap(rules.moveEntry(fromTextMap({{"a", "1"}, {"b", "2"}, {"c", "3"}}), 0, 2)),
            (TextMap{{"b", "2"}, {"c", "3"}, {"a", "1"}}));
}

}  // namespace
}  // namespace app::widgets
