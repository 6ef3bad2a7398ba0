#pragma once
// Local users of the proxy inbounds: authenticators that check a user name and
// password, and the stores through which a listener finds its authenticator at
// the moment a client connects.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentra::component::auth {

/// One local user: a name and its password.
struct AuthUser {
  std::string User;
  std::string Pass;
  friend bool operator==(const AuthUser&, const AuthUser&) = default;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  /// The user names, in configuration order.
  virtual std::vector<std::string> Users() const = 0;
  /// True when the pair is accepted.
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
};
/// Immutable once built, so it is shared without a lock. Null means none.
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

/// An authenticator over the given users (a later duplicate name overrides the
/// earlier password; the name is listed twice); null for an empty list.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);

/// Accepts every pair; has no users.
const AuthenticatorPtr& AlwaysValid();

class AuthStore {
 public:
  virtual ~AuthStore() = default;
  /// The current authenticator, null meaning no authentication.
  virtual AuthenticatorPtr Authenticator() const = 0;
  virtual void SetAuthenticator(AuthenticatorPtr a) = 0;
};
using AuthStorePtr = std::shared_ptr<AuthStore>;

/// A store holding `a`; replacing it is atomic.
AuthStorePtr NewAuthStore(AuthenticatorPtr a);

/// The process-wide store of the "authentication" users.
const AuthStorePtr& Default();
/// The store that never authenticates.
const AuthStorePtr& Nil();

/// The store of a named inbound's "users": absent gives the default store,
/// empty the nil store, otherwise a new store over those users.
AuthStorePtr GetAuthStore(const std::optional<std::vector<AuthUser>>& users);

/// Compares two texts in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace zentra::component::auth
