/*
 * Bundles an accepted connection, wrapped in a buffer, with its shared metadata and an identifier.
 * The factory is the way in: it makes sure there is a metadata record, then hands both to the
 * context, which owns the connection until it is taken out.
 */
#include "context/conn_context.h"

#include <mutex>
#include <utility>

namespace zentra::context {

namespace {

class ConnContext final : public constant::ConnContext {
 public:
  ConnContext(common::net::ConnPtr conn, constant::MetadataPtr metadata)
      : metadata_(std::move(metadata)),
        conn_(common::net::NewBufferedConn(std::move(conn))) {}

  common::net::BufferedConn& Conn() override { return *conn_; }
  // Leaves the member null, so Conn must not be called afterwards.
  std::unique_ptr<common::net::BufferedConn> TakeConn() override { return std::move(conn_); }
  const common::utils::UUID& ID() const override {
    // Made when first asked for: the relay road never asks.
    std::call_once(id_made_, [this] { id_ = common::utils::NewUUIDV4(); });
    return id_;
  }
  constant::Metadata& Metadata() override { return *metadata_; }
  const constant::MetadataPtr& SharedMetadata() const override { return metadata_; }

 private:
  // Mutable because the const ID fills them in; the flag lets concurrent first calls agree on one
  // identifier.
  mutable std::once_flag id_made_;
  mutable common::utils::UUID id_{};
  constant::MetadataPtr metadata_;
  std::unique_ptr<common::net::BufferedConn> conn_;
};

}  // namespace

constant::ConnContextPtr NewConnContext(common::net::ConnPtr conn, constant::MetadataPtr metadata) {
  // Metadata dereferences this pointer unchecked, so it must not stay null.
  if (!metadata) metadata = std::make_shared<constant::Metadata>();
  return std::make_unique<ConnContext>(std::move(conn), std::move(metadata));
}

}  // namespace zentra::context
