#include "component/auth/auth.h"

#include "common/xsync/published.h"

namespace zentra::component::auth {
namespace {

class InMemoryAuthenticator final : public Authenticator {
 public:
  explicit InMemoryAuthenticator(const std::vector<AuthUser>& users) {
    for (const auto& u : users) {
      storage_[u.User] = u.Pass;
      usernames_.push_back(u.User);
    }
  }
  std::vector<std::string> Users() const override { return usernames_; }
  bool Verify(std::string_view user, std::string_view pass) const override {
    auto it = storage_.find(std::string(user));
    // Every stored password is compared in full, so timing reveals nothing
    // about how much of a guess was right.
    return it != storage_.end() && ConstantTimeEqual(it->second, pass);
  }

 private:
  std::map<std::string, std::string> storage_;
  std::vector<std::string> usernames_;
};

class AlwaysValidAuthenticator final : public Authenticator {
 public:
  std::vector<std::string> Users() const override { return {}; }
  bool Verify(std::string_view, std::string_view) const override { return true; }
};

class Store final : public AuthStore {
 public:
  explicit Store(AuthenticatorPtr a) : a_(std::move(a)) {}
  // Read at every handshake on every I/O thread: looking writes no line the
  // other threads write, and no authenticator (the usual case) is no count.
  AuthenticatorPtr Authenticator() const override { return *a_.Look(); }
  void SetAuthenticator(AuthenticatorPtr a) override { a_.Store(std::move(a)); }

 private:
  common::xsync::Published<AuthenticatorPtr> a_;
};

class NilStore final : public AuthStore {
 public:
  AuthenticatorPtr Authenticator() const override { return nullptr; }
  void SetAuthenticator(AuthenticatorPtr) override {}
};

}  // namespace

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<const InMemoryAuthenticator>(users);
}

const AuthenticatorPtr& AlwaysValid() {
  static const AuthenticatorPtr a = std::make_shared<const AlwaysValidAuthenticator>();
  return a;
}

AuthStorePtr NewAuthStore(AuthenticatorPtr a) { return std::make_shared<Store>(std::move(a)); }

// The process-wide stores live as long as the process, so their pointers own
// nothing: a connection's copy of one counts nothing up or down (the count
// would be a line that every accepting thread writes).
const AuthStorePtr& Default() {
  static Store* const store = new Store(nullptr);
  static const AuthStorePtr s(AuthStorePtr(), store);
  return s;
}

const AuthStorePtr& Nil() {
  static NilStore* const store = new NilStore;
  static const AuthStorePtr s(AuthStorePtr(), store);
  return s;
}

AuthStorePtr GetAuthStore(const std::optional<std::vector<AuthUser>>& users) {
  if (!users) return Default();
  if (users->empty()) return Nil();
  return NewAuthStore(NewAuthenticator(*users));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace zentra::component::auth
