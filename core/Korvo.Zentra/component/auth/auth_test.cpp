/*
 * Exercises password checks and the choice of store. Names and passwords must match exactly, a
 * null authenticator stands for no authentication, and GetAuthStore picks the default, the nil or
 * a new store from its argument. The default store is shared by the whole process, so the test
 * that fills it also empties it.
 */
#include "component/auth/auth.h"

#include <gtest/gtest.h>

namespace zentra::component::auth {
namespace {

TEST(Authenticator, EmptyListGivesNone) { EXPECT_EQ(NewAuthenticator({}), nullptr); }

TEST(Authenticator, VerifiesExactlyWithLaterDuplicateWinning) {
  auto a = NewAuthenticator({{"alice", "one"}, {"bob", ""}, {"alice", "two"}});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"alice", "bob", "alice"}));
  // "bob" has an empty password that is accepted, while the unknown "carol" is refused with the
  // same one: a missing name is not taken for an empty password. "tw" fails on its length alone.
  struct Case {
    const char* user;
    const char* pass;
    bool ok;
  } cases[] = {
      {"alice", "two", true}, {"alice", "one", false}, {"Alice", "two", false}, {"alice", "TWO", false},
      {"bob", "", true},      {"bob", "x", false},     {"carol", "", false},    {"alice", "tw", false},
  };
  for (const auto& c : cases) EXPECT_EQ(a->Verify(c.user, c.pass), c.ok) << c.user << ":" << c.pass;
}

TEST(Authenticator, AlwaysValidAcceptsAnything) {
  EXPECT_TRUE(AlwaysValid()->Verify("x", "y"));
  EXPECT_TRUE(AlwaysValid()->Users().empty());
}

TEST(AuthStore, StoresFollowTheirRules) {
  auto users = NewAuthenticator({{"u", "p"}});
  Default()->SetAuthenticator(users);
  EXPECT_EQ(GetAuthStore(std::nullopt), Default());
  EXPECT_EQ(GetAuthStore(std::nullopt)->Authenticator(), users);
  EXPECT_EQ(GetAuthStore(std::vector<AuthUser>{})->Authenticator(), nullptr);
  // The nil store drops what it is given, so the read below still yields null.
  Nil()->SetAuthenticator(users);
  EXPECT_EQ(Nil()->Authenticator(), nullptr);
  auto own = GetAuthStore(std::vector<AuthUser>{{"v", "q"}});
  EXPECT_NE(own, Default());
  EXPECT_TRUE(own->Authenticator()->Verify("v", "q"));
  EXPECT_FALSE(own->Authenticator()->Verify("u", "p"));
  // Leaves the process-wide store as other tests in this binary expect it, without users.
  Default()->SetAuthenticator(nullptr);
}

}  // namespace
}  // namespace zentra::component::auth
