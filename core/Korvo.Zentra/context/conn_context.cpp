#include "context/conn_context.h"

#include <utility>

namespace zentra::context {

namespace {

class ConnContext final : public constant::ConnContext {
 public:
  ConnContext(common::net::ConnPtr conn, constant::MetadataPtr metadata)
      : id_(common::utils::NewUUIDV4()),
        metadata_(std::move(metadata)),
        conn_(common::net::NewBufferedConn(std::move(conn))) {}

  common::net::BufferedConn& Conn() override { return *conn_; }
  std::unique_ptr<common::net::BufferedConn> TakeConn() override { return std::move(conn_); }
  const common::utils::UUID& ID() const override { return id_; }
  constant::Metadata& Metadata() override { return *metadata_; }
  const constant::MetadataPtr& SharedMetadata() const override { return metadata_; }

 private:
  common::utils::UUID id_;
  constant::MetadataPtr metadata_;
  std::unique_ptr<common::net::BufferedConn> conn_;
};

}  // namespace

constant::ConnContextPtr NewConnContext(common::net::ConnPtr conn, constant::MetadataPtr metadata) {
  if (!metadata) metadata = std::make_shared<constant::Metadata>();
  return std::make_unique<ConnContext>(std::move(conn), std::move(metadata));
}

}  // namespace zentra::context
