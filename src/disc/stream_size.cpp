// The length of an open byte stream, in 64-bit positions.
#include "disc/stream_size.h"

std::int64_t StreamSize(std::FILE* stream) {
  if (_fseeki64(stream, 0, SEEK_END) != 0) return -1;
  const std::int64_t size = _ftelli64(stream);
  if (size < 0 || _fseeki64(stream, 0, SEEK_SET) != 0) return -1;
  return size;
}
