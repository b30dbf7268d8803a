// The download's response rules, fed a fake HTTP response. Input: a first
// line "<signed length> <resume offset>", then the response as a server sends
// it: status line, header lines, an empty line, the body.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "foundation/errors.h"
#include "fuzz_support.h"
#include "transport/object_receiver.h"

using namespace native_update;

namespace {

// Consumes the line from `text` along with its newline. Without a newline the remainder is the
// line and `text` becomes empty, so a later call returns an empty line.
std::string_view next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Consumes leading spaces and the digits, so two calls on "100 40" give 100 and then 40. Text
// without a leading digit, such as "-5", gives 0 and stays in place; a value too large for 64 bits
// gives 0 with its digits consumed.
std::uint64_t number(std::string_view& text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return error == std::errc() ? value : 0;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, and fuzzed bytes above 0x7f
           // may be negative as char, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The head as a backend reports it: the status, and each header's value
// without the white space around it.
platform::HttpHead parse_head(std::string_view& text) {
  platform::HttpHead head;
  std::string_view status_line = next_line(text);
  // "HTTP/1.1 206 Partial Content" yields 206; a line without a space leaves the status at its
  // default.
  const std::size_t space = status_line.find(' ');
  if (space != std::string_view::npos) {
    status_line.remove_prefix(space + 1);
    head.status = static_cast<std::uint32_t>(number(status_line));
  }
  // Stops at the empty line or at the end of the input, which leaves exactly the body in `text`.
  for (std::string_view line = next_line(text); !line.empty(); line = next_line(text)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    const std::string_view name = line.substr(0, colon);
    // Each match assigns afresh, so the last of several equal headers wins.
    if (same_name(name, "Content-Encoding")) head.content_encoding = std::string(value);
    if (same_name(name, "Content-Range")) head.content_range = std::string(value);
    if (same_name(name, "X-Header-Error")) head.header_error = static_cast<std::uint32_t>(number(value));
  }
  return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzzing::as_text(data, size);
  std::string_view numbers = next_line(text);
  const std::uint64_t length = number(numbers);
  const std::uint64_t resume_offset = number(numbers);
  const platform::HttpHead head = parse_head(text);

  std::uint64_t delivered = 0;
  // Counts the bytes passed on and drops them; the final property needs only their number.
  const ChunkSink sink = [&](const char*, std::size_t block) { delivered += block; };
  const ObjectReceiver::HeadSeen head_seen = nullptr;
  ObjectReceiver receiver(length, resume_offset, head_seen, sink);
  try {
    receiver.head(head);
  } catch (const Error&) {
    return 0;
  }
  // A partial response continues after the resume offset, any other starts from zero. With length
  // 100 and offset 40, a partial body may deliver at most 60 bytes.
  const std::uint64_t start = receiver.partial() ? resume_offset : 0;
  fuzzing::require(!receiver.partial() || (resume_offset > 0 && resume_offset < length), "206 only for 0 < R < L");
  // The body in uneven pieces, as a transfer delivers it.
  try {
    // Piece sizes cycle from 1 to 7, so a body of 10 bytes arrives as 1, 2, 3 and 4.
    for (std::size_t piece = 1; !text.empty(); piece = piece % 7 + 1) {
      const std::size_t block = std::min(piece, text.size());
      receiver.body(text.data(), block);
      text.remove_prefix(block);
    }
  } catch (const Error&) {
  }
  // Checked after a rejected body too, because earlier pieces may already have reached the sink.
  fuzzing::require(start + delivered <= length, "the object never passes its signed length");
  return 0;
}
