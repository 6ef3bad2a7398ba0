#pragma once
// The process-wide UUID generator (random, time-ordered and name-based
// UUIDs) over a fast, non-cryptographic random source.

#include <cstddef>
#include <span>
#include <string_view>

#include <boost/uuid/uuid.hpp>

#include "common/errors/error.h"

namespace zentra::common::utils {

using UUID = boost::uuids::uuid;

/// XORs fast random bytes into the buffer (pass a zeroed one for plain
/// random bytes). Never fails; answers the full length.
std::size_t UnsafeRandRead(std::span<std::byte> buf);

/// A random (version 4) UUID.
UUID NewUUIDV4();
/// A time-ordered (version 6) UUID.
UUID NewUUIDV6();
/// The name-based (version 5, SHA-1) UUID of a name in a namespace.
UUID NewUUIDV5(const UUID& ns, std::string_view name);

/// Parses the 32-digit, hyphenated, braced or "urn:uuid:" forms.
Result<UUID> ParseUUID(std::string_view text);

/// The UUID a text names, or the version-5 UUID of the text in the all-zero
/// namespace when it is no UUID. Never fails.
Result<UUID> UUIDMap(std::string_view text);

/// The canonical 36-character lower-case text.
std::string UUIDString(const UUID& u);

}  // namespace zentra::common::utils
