#pragma once
// A libarchive reader freed with its owner, and its last error as an engine
// error; shared by the UI and engine updaters.

#include <archive.h>

#include "common/errors/error.h"

namespace zentra::component::updater {

struct ArchiveReader {
  archive* a = archive_read_new();
  ArchiveReader() = default;
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  ~ArchiveReader() { archive_read_free(a); }
  Error Failure() const {
    const char* text = archive_error_string(a);
    return Error(text != nullptr ? text : "archive read error");
  }
};

}  // namespace zentra::component::updater
