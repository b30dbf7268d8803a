// Bounded reading, strict JSON parsing and atomic writing of state documents.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace native_update {

// Every JSON document read, from disk or from a child process, is at most this
// many bytes.
inline constexpr std::size_t kJsonLimit = std::size_t{8} * 1024 * 1024;
inline constexpr int kJsonNestingLimit = 64;

// The whole file. Opening is retried for 2 s while another process holds the
// file (errors 5, 32, 33). Raises "Cannot read file <name>: Windows error N",
// "Missing or oversized file: <name>" or "File grew past limit".
std::string read_file_bounded(const std::filesystem::path& path, std::size_t limit);

// One JSON value and nothing after it. Raises "JSON exceeds limit",
// "JSON nesting exceeds limit" (anything inside more than 64 containers),
// "Duplicate JSON key" (after unescaping), or the JSON library's parse error.
nlohmann::json parse_json_strict(std::string_view text, std::size_t limit);

// A file that holds no document this reader accepts. The document model's
// exception, like the parse error it carries, so that it passes the handlers
// that let that pass.
class UnreadableDocument : public nlohmann::json::exception {
 public:
  UnreadableDocument(int id, const std::string& message) : exception(id, message.c_str()) {}
};

// read_file_bounded, then parse_json_strict. A document the parser refuses
// raises its message followed by a line naming the file as left unchanged
// and a hint line: UnreadableDocument for the library's parse errors, Error
// for duplicate names and nesting.
nlohmann::json read_json_file(const std::filesystem::path& path);

// Replaces the file atomically: a reader sees the old document or the new one,
// never a part. On failure the target is untouched, unless the rename happened
// and only making it durable failed ("Flush state directory").
void write_state_file(const std::filesystem::path& path, std::string_view bytes);

// Two-space indentation, members sorted, raw UTF-8, no final line feed.
std::string serialise_json(const nlohmann::json& value);
void write_json_file(const std::filesystem::path& path, const nlohmann::json& value);

}  // namespace native_update
