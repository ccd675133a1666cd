// The JSON writer: layout and string escaping.
#include "json_writer.h"

#include <cstdio>
#include <string>

#include "interface/utf8.h"

namespace tilv2::cli {

// Writes JSON straight to a stream, with the layout driven by a stack of open objects and arrays.
// Values, keys and opening brackets pass through BeforeValue first, which writes the comma, line
// break and indent, or nothing right after a key, whose value stays on the same line. The caller
// keeps the structure right: one value after each Key, and for each Begin the matching End.
void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  out_ << (levels_.back().any ? ",\n" : "\n") << std::string(2 * levels_.size(), ' ');
  levels_.back().any = true;
}

void JsonWriter::Open(char bracket) {
  BeforeValue();
  out_ << bracket;
  levels_.push_back({});
}

void JsonWriter::Close(char bracket) {
  // Read before the pop, which destroys the level. The indent then uses the reduced depth, so the
  // bracket lines up with the line that opened it; an empty array closes at once as "[]".
  const bool any = levels_.back().any;
  levels_.pop_back();
  if (any) out_ << "\n" << std::string(2 * levels_.size(), ' ');
  out_ << bracket;
  if (levels_.empty()) out_ << "\n";
}

JsonWriter& JsonWriter::BeginObject() {
  Open('{');
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  Close('}');
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  Open('[');
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  Close(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
  BeforeValue();
  WriteString(out_, name);
  out_ << ": ";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
  BeforeValue();
  WriteString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::Number(std::uint64_t value) {
  BeforeValue();
  out_ << value;
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ << (value ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ << "null";
  return *this;
}

void JsonWriter::WriteString(std::ostream& out, std::string_view text) {
  out << '"';
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const Utf8Sequence sequence = DecodeUtf8(text, i);
      if (sequence.valid) {
        out << text.substr(i, sequence.length);
      } else {
        out << "\xEF\xBF\xBD";  // U+FFFD
      }
      // An invalid sequence also advances by its reported length: the bytes E3 83 at the end of a
      // text give two U+FFFD, one for each byte.
      i += sequence.length;
      continue;
    }
    switch (c) {
      case '"':
        out << "\\\"";
        break;
      case '\\':
        out << "\\\\";
        break;
      case '\n':
        out << "\\n";
        break;
      case '\r':
        out << "\\r";
        break;
      case '\t':
        out << "\\t";
        break;
      default:
        if (byte < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          out << escaped;
        } else {
          out << c;
        }
    }
    ++i;
  }
  out << '"';
}

}  // namespace tilv2::cli
