// Joining two path parts into a fixed path buffer without overrunning it.
#include "disc/path_join.h"

#include <cstring>

bool JoinPath(char* out, std::size_t capacity, const char* head, const char* tail) {
  const std::size_t headLength = std::strlen(head);
  const std::size_t tailLength = std::strlen(tail);
  if (headLength >= capacity || tailLength >= capacity - headLength) return false;
  std::memcpy(out, head, headLength);
  std::memcpy(out + headLength, tail, tailLength + 1);
  return true;
}
