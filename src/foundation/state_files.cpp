#include "foundation/state_files.h"

#include <set>
#include <vector>

#include "foundation/busy_retry.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/file_holders.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace native_update {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kBlock = 65536;
constexpr int kBusyAttempts = 100;
constexpr std::uint32_t kBusyPauseMs = 20;
constexpr const char* kDamagedFileHint =
    "该文件已损坏，无法读取（断电或磁盘故障可能使文件被截断）。修复工具不会覆盖它；请先备份整个安装目录，再联系软件供应商。";

// The document, built as the parser's events arrive, under the reader's
// rules beyond the grammar: no member name twice in one object (compared
// after unescaping), nothing inside more than kJsonNestingLimit containers.
// The library's own errors are raised as its parser raises them. (Its parser
// with a callback would check these too, but looks through an array's
// elements at the end of each of them: a release of 20,000 files took a
// second to read.)
class StrictDocument {
 public:
  using json = nlohmann::json;

  explicit StrictDocument(json& document) : built_(document) {}

  bool null() { return value() && built_.null(); }
  bool boolean(bool flag) { return value() && built_.boolean(flag); }
  bool number_integer(json::number_integer_t number) { return value() && built_.number_integer(number); }
  bool number_unsigned(json::number_unsigned_t number) { return value() && built_.number_unsigned(number); }
  bool number_float(json::number_float_t number, const json::string_t& text) {
    return value() && built_.number_float(number, text);
  }
  bool string(json::string_t& text) { return value() && built_.string(text); }
  bool binary(json::binary_t& bytes) { return value() && built_.binary(bytes); }
  bool start_object(std::size_t size) { return open() && built_.start_object(size); }
  bool key(json::string_t& name) {
    value();
    if (!names_.back().insert(name).second) throw Error("Duplicate JSON key");
    return built_.key(name);
  }
  bool end_object() { return close() && built_.end_object(); }
  bool start_array(std::size_t size) { return open() && built_.start_array(size); }
  bool end_array() { return close() && built_.end_array(); }
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return built_.parse_error(position, token, error);
  }

 private:
  // Every event happens inside the containers open at that moment.
  bool value() const {
    if (names_.size() > static_cast<std::size_t>(kJsonNestingLimit)) throw Error("JSON nesting exceeds limit");
    return true;
  }
  bool open() {
    value();
    names_.emplace_back();
    return true;
  }
  bool close() {
    names_.pop_back();
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> built_;
  // The member names seen so far in each open container (none in an array).
  std::vector<std::set<std::string>> names_;
};

}  // namespace

std::string read_file_bounded(const fs::path& path, std::size_t limit) {
  inspect_installation_path(path);
  const std::string name = path_to_utf8(path.filename());
  platform::File file;
  if (!retry_while_busy(kBusyAttempts, kBusyPauseMs, [&] { return platform::open_for_reading(path, &file); })) {
    const std::uint32_t error = platform::last_error();
    throw Error(naming_holders(windows_error_message("Cannot read file " + name, error), error, {path}));
  }
  std::uint64_t size = 0;
  if (!file.size(&size) || size > limit) throw Error("Missing or oversized file: " + name);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  std::vector<char> block(kBlock);
  for (;;) {
    std::size_t got = 0;
    if (!file.read(block.data(), block.size(), &got)) raise_windows_error("Read file contents");
    if (got == 0) break;
    if (got > limit - bytes.size()) throw Error("File grew past limit");
    bytes.append(block.data(), got);
  }
  return bytes;
}

nlohmann::json parse_json_strict(std::string_view text, std::size_t limit) {
  if (text.size() > limit) throw Error("JSON exceeds limit");
  // The library takes a NUL byte for the end of input, which would let
  // anything follow it; JSON has no place for a raw NUL.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    throw nlohmann::json::parse_error::create(101, nul + 1, "syntax error - unexpected NUL byte", nullptr);
  }
  try {
    nlohmann::json document;
    StrictDocument builder(document);
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    return document;
  } catch (const nlohmann::json::out_of_range& overflow) {
    // The library reports a number beyond a double as out_of_range; to every
    // reader that is text that is no JSON document, like any other.
    std::string reason = overflow.what();
    reason.erase(0, reason.find("] ") == std::string::npos ? 0 : reason.find("] ") + 2);
    throw nlohmann::json::parse_error::create(101, 0, "syntax error - " + reason, nullptr);
  }
}

nlohmann::json read_json_file(const fs::path& path) {
  const std::string bytes = read_file_bounded(path, kJsonLimit);
  // What the parser says is about bytes; the user needs the file, and to know
  // that nothing was written over it.
  const auto named = [&](const std::exception& failure) {
    return std::string(failure.what()) + "\nDamaged file left unchanged: " + path_to_utf8(path) + "\n" +
           kDamagedFileHint;
  };
  try {
    return parse_json_strict(bytes, kJsonLimit);
  } catch (const nlohmann::json::parse_error& failure) {
    throw UnreadableDocument(failure.id, named(failure));
  } catch (const Error& failure) {
    throw Error(named(failure));
  }
}

void write_state_file(const fs::path& path, std::string_view bytes) {
  ensure_parent_directories(path);
  const fs::path target = normalise_path(path);
  fs::path temporary = target;
  temporary += "." + random_identifier() + ".tmp";

  platform::File file;
  if (!platform::create_new_file(temporary, &file)) raise_windows_error("Create state file");
  for (std::size_t offset = 0; offset < bytes.size();) {
    std::size_t written = 0;
    const std::size_t chunk = std::min(kBlock, bytes.size() - offset);
    if (!file.write(bytes.data() + offset, chunk, &written) || written == 0) {
      raise_windows_error("Write state file");
    }
    offset += written;
  }
  if (!file.flush()) raise_windows_error("Flush state file");
  file.close();

  inspect_installation_path(target);
  if (!retry_while_busy(kBusyAttempts, kBusyPauseMs,
                        [&] { return platform::move_file_write_through(temporary, target, true); })) {
    const std::uint32_t error = platform::last_error();
    platform::delete_file(temporary);
    platform::set_last_error(error);
    raise_windows_error_naming_holders("Commit state file", target);
  }
  if (!platform::flush_directory(target.parent_path())) raise_windows_error("Flush state directory");
}

std::string serialise_json(const nlohmann::json& value) { return value.dump(2); }

void write_json_file(const fs::path& path, const nlohmann::json& value) {
  write_state_file(path, serialise_json(value));
}

}  // namespace native_update
