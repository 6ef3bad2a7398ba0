/*
 * Checks that identity, not text, decides whether one error is another, and that wraps and joins
 * keep causes, typed details and system codes reachable from the outer error.
 */
#include "common/errors/error.h"

#include <gtest/gtest.h>

namespace zentra {
namespace {

struct PathDetail {
  std::string path;
};

TEST(Error, WrapKeepsIdentityAndText) {
  const Error sentinel("timeout");
  Error wrapped = Errorf("dial {}: {}", "1.2.3.4:80", sentinel);
  EXPECT_EQ(wrapped.Text(), "dial 1.2.3.4:80: timeout");
  EXPECT_TRUE(wrapped.Is(sentinel));
  // Each construction makes its own node and identity compares nodes, so equal text is not a
  // match.
  EXPECT_FALSE(Error("timeout").Is(sentinel));
  EXPECT_FALSE(sentinel.Is(wrapped));
  Error twice = Errorf("outer: {}", wrapped);
  EXPECT_TRUE(twice.Is(sentinel));
  EXPECT_TRUE(twice.Is(wrapped));
}

TEST(Error, JoinPrintsOnePerLineAndFindsEach) {
  const Error a("a failed"), b("b failed");
  Error joined = Error::Join({a, b});
  EXPECT_EQ(joined.Text(), "a failed\nb failed");
  EXPECT_TRUE(joined.Is(a));
  EXPECT_TRUE(joined.Is(b));
  // One element comes back as the same node, so this compares identity.
  EXPECT_EQ(Error::Join({a}), a);
}

TEST(Error, DetailAndCodeAreFoundThroughWraps) {
  Error e = Errorf("open: {}", Error::WithDetail("refused", PathDetail{"/x"}));
  ASSERT_NE(e.As<PathDetail>(), nullptr);
  EXPECT_EQ(e.As<PathDetail>()->path, "/x");
  EXPECT_EQ(e.As<int>(), nullptr);
  Error c = Errorf("read: {}", Error::FromCode(std::make_error_code(std::errc::connection_refused)));
  EXPECT_EQ(c.Code(), std::errc::connection_refused);
}

}  // namespace
}  // namespace zentra
