#pragma once
// What the tunnel holds for one accepted stream connection while it routes,
// dials and relays it.

#include <memory>

#include "common/net/buffered_conn.h"
#include "common/utils/uuid.h"
#include "constant/metadata.h"

namespace zentra::constant {

class ConnContext {
 public:
  virtual ~ConnContext() = default;
  /// The accepted connection, peekable so that sniffers read ahead without
  /// consuming. Owned by the context: closing it is the holder's job.
  virtual common::net::BufferedConn& Conn() = 0;
  /// Hands the accepted connection over; `Conn` must not be called after.
  virtual std::unique_ptr<common::net::BufferedConn> TakeConn() = 0;
  /// A random identifier, fresh for every context.
  virtual const common::utils::UUID& ID() const = 0;
  /// The connection's record, shared with everyone who handles it.
  virtual constant::Metadata& Metadata() = 0;
  virtual const MetadataPtr& SharedMetadata() const = 0;
};
using ConnContextPtr = std::unique_ptr<ConnContext>;

}  // namespace zentra::constant
