#include "transport/tuic/common/server.h"

namespace zentra::transport::tuic {

Addition WithInUser(std::string user) {
  return [user = std::move(user)](constant::Metadata& m) { m.InUser = user; };
}

}  // namespace zentra::transport::tuic
