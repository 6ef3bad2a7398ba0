/*
 * Finds one entry of a geodata list file by its code without loading the whole file. Decode opens
 * the file and a Scanner walks it by offset, reading only each entry's header and code, jumping
 * over entries that do not match and returning the raw bytes of the first that does. The errors
 * are shared objects compared with Is, so a caller can tell an absent code from a damaged file.
 */
#include "component/geodata/memconservative/decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "common/strings/strings.h"
#include "component/safefile/safefile.h"
#include "constant/path.h"

namespace zentra::component::geodata::memconservative {

const Error& ErrCodeNotFound() {
  static const Error e("code not found");
  return e;
}
const Error& ErrFailedToReadBytes() {
  static const Error e("failed to read bytes");
  return e;
}
const Error& ErrFailedToReadExpectedLenBytes() {
  static const Error e("failed to read expected length of bytes");
  return e;
}
const Error& ErrInvalidGeodataFile() {
  static const Error e("invalid geodata file");
  return e;
}
const Error& ErrInvalidGeodataVarintLength() {
  static const Error e("invalid geodata varint length");
  return e;
}

// "Code not found" is left out on purpose: it is the normal end of a scan through a well-formed
// file.
bool IsFormatError(const Error& e) {
  return e.Is(ErrFailedToReadBytes()) || e.Is(ErrFailedToReadExpectedLenBytes()) || e.Is(ErrInvalidGeodataFile()) ||
         e.Is(ErrInvalidGeodataVarintLength());
}

namespace {

constexpr unsigned char kTag = 0x0A;  // field 1, length-delimited
constexpr std::size_t kMaxVarint = 10;

// Joins groups of seven bits, lowest first: the bytes AC 02 give 44 + (2 << 7) = 300. The caller
// passes bytes up to and including the first without the high bit.
std::optional<std::uint64_t> DecodeVarint(std::string_view bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i]));
    if (i == kMaxVarint - 1 && (b & 0x7f) > 1) return std::nullopt;  // beyond 64 bits
    v |= (b & 0x7f) << (7 * i);
  }
  return v;
}

// The scan over an open file, by explicit offsets.
class Scanner {
 public:
  Scanner(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  // Steps 1 and 2 read the entry's tag and length, 3 and 4 those of the code, 5 the code itself
  // and 6 the whole entry. `want` is the size of the next read and must be set along with each
  // change of step.
  Result<std::string> Run(std::string_view code) {
    int step = 1;
    std::uint64_t want = 1;
    std::uint64_t entry_len = 0, code_len = 0, code_len_bytes = 0;
    std::string varint;
    for (;;) {
      auto got = Read(want);
      if (!got) return Fail(got.error());
      const std::string& b = *got;
      switch (step) {
        case 1:
        case 3:
          if (static_cast<unsigned char>(b[0]) != kTag) return Fail(ErrInvalidGeodataFile());
          ++step;
          want = 1;
          break;
        case 2:
        case 4: {
          varint += b[0];
          if ((static_cast<unsigned char>(b[0]) & 0x80) != 0) {
            // Ten bytes are the most a 64-bit varint takes, so a tenth byte that still announces
            // another ends the scan.
            if (varint.size() >= kMaxVarint) return Fail(ErrInvalidGeodataVarintLength());
            want = 1;
            break;
          }
          auto v = DecodeVarint(varint);
          if (!v) return Fail(ErrInvalidGeodataVarintLength());
          if (step == 2) {
            entry_len = *v;
            want = 1;
          } else {
            code_len = *v;
            code_len_bytes = varint.size();
            // The code and its header lie inside the entry.
            if (code_len > entry_len || entry_len - code_len < 1 + code_len_bytes) return Fail(ErrInvalidGeodataFile());
            want = code_len;
          }
          varint.clear();
          ++step;
          break;
        }
        case 5: {
          // For the code "cn" this is 1 + 1 + 2 = 4 bytes. Step 4 has made sure that the entry is
          // at least this long, so the subtractions below cannot wrap.
          const std::uint64_t header = 1 + code_len_bytes + code_len;
          if (common::strings::EqualFold(b, code)) {
            offset_ -= header;  // back to the first byte of the entry message
            want = entry_len;
            step = 6;
          } else {
            const std::uint64_t skip = entry_len - header;
            // Compared with what is left of the file rather than added to the offset first, so a
            // huge length cannot overflow; the offset thus stays within the size, which Read
            // relies on.
            if (skip > size_ - offset_) return Fail(ErrInvalidGeodataFile());
            offset_ += skip;
            want = 1;
            step = 1;
          }
          break;
        }
        // Step 6 yields the entry message without its outer tag and length, ready to be parsed as
        // one entry.
        default: return std::string(b);
      }
    }
  }

 private:
  // Exactly `n` bytes at the current offset. The end of the file at the
  // start of a read is "code not found"; a short read of a length the file
  // cannot hold fails before a buffer is made for it.
  Result<std::string> Read(std::uint64_t n) {
    if (offset_ >= size_ && n > 0) return Fail(ErrCodeNotFound());
    if (n > size_ - offset_) return Fail(ErrFailedToReadExpectedLenBytes());
    std::string buf(static_cast<std::size_t>(n), '\0');
    std::size_t done = 0;
    while (done < buf.size()) {
      const ssize_t r = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset_ + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrFailedToReadBytes());
      }
      // The file can have become shorter since its size was taken; stopping here avoids an endless
      // loop.
      if (r == 0) break;
      done += static_cast<std::size_t>(r);
    }
    if (done == 0 && n > 0) return Fail(ErrCodeNotFound());
    if (done < buf.size()) return Fail(ErrFailedToReadExpectedLenBytes());
    offset_ += n;
    return buf;
  }

  // Borrowed, not closed here: the descriptor must stay open for as long as the scan runs.
  int fd_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
};

}  // namespace

Result<std::string> Decode(const std::string& path, std::string_view code) {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the fstat below then
  // refuses whatever is not a regular file.
  auto fd = safefile::Open(constant::GetPath(), path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(Errorf("failed to open file: {}, base error: {}", path, fd.error().Text()));
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fail(Errorf("failed to open file: {}, base error: {}", path, "not a regular file"));
  Scanner scan(fd->Get(), static_cast<std::uint64_t>(st.st_size));
  return scan.Run(code);
}

}  // namespace zentra::component::geodata::memconservative
