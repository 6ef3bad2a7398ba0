#pragma once
// Finds one entry of a geodata file without decoding the others: the scan
// reads each top-level entry's tag, length and code, seeks over the entries
// whose code differs and reads only the matching one.

#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace zentra::component::geodata::memconservative {

/// No entry carries the code (the scan reached the end of the file).
const Error& ErrCodeNotFound();
// The format errors, after which the caller decodes the whole file instead.
const Error& ErrFailedToReadBytes();
const Error& ErrFailedToReadExpectedLenBytes();
const Error& ErrInvalidGeodataFile();
const Error& ErrInvalidGeodataVarintLength();
/// Whether `e` is one of the four format errors.
bool IsFormatError(const Error& e);

/// The bytes of the first entry message whose code equals `code` ignoring
/// case. Lengths that do not add up, or that reach beyond the end of the
/// file, fail with `ErrInvalidGeodataFile` before anything is read or
/// allocated for them.
Result<std::string> Decode(const std::string& path, std::string_view code);

}  // namespace zentra::component::geodata::memconservative
