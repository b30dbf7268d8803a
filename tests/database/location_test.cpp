/*
 * Checks which database file an installation resolves to and how the schema version is read from
 * it. The tests write an install document, and sometimes a configuration file, below a temporary
 * directory, set the two environment variables, open the installation and compare the path,
 * version or error text with a table. The sources are the profile, the workspace variable, the
 * legacy workspace and the configuration file, and a later one wins over an earlier one.
 * Environment changes go through one saver that puts the old values back, because variables belong
 * to the whole process.
 */
#include "database/location.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "foundation/state_files.h"
#include "foundation/text.h"
#include "platform/environment.h"
#include "support/failure.h"
#include "support/installation.h"
#include "support/layered_installation.h"
#include "support/platform_forms.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::failure_of;
using testing::make_database;
using testing::TemporaryDirectory;
using testing::windows_paths;
using testing::write_file;

// Sets environment variables for one test and restores them afterwards.
class ScopedEnvironment {
 public:
  // Undone newest first: a name set several times has one entry per call, and only the oldest
  // entry holds the value from before the test, so that one must be written last.
  ~ScopedEnvironment() {
    for (auto saved = saved_.rbegin(); saved != saved_.rend(); ++saved) {
      platform::set_environment_variable(saved->first, saved->second);
    }
  }
  void set(const std::u16string& name, const std::optional<std::string>& value) {
    // The old value is saved before the change. An unset variable is saved as nullopt, so that
    // restoring removes it again instead of leaving it empty.
    saved_.emplace_back(name, platform::environment_variable(name));
    ASSERT_TRUE(platform::set_environment_variable(name, value ? std::optional(to_utf16(*value)) : std::nullopt));
  }

 private:
  std::vector<std::pair<std::u16string, std::optional<std::u16string>>> saved_;
};

// An absolute path in this platform's form: "D:\x\y" on Windows, "/d/x/y"
// elsewhere, from the Windows spelling.
std::string absolute_form(const std::string& windows) {
  if (windows_paths()) return windows;
  std::string posix = "/" + std::string(1, static_cast<char>(std::tolower(windows[0])));
  for (const char c : windows.substr(2)) posix += c == '\\' ? '/' : c;
  return posix;
}

// Turns only the separators, so "work\dir" becomes "work/dir" off Windows and has no root on
// either platform.
std::string relative_form(const std::string& windows) {
  std::string text = windows;
  if (!windows_paths()) {
    for (char& c : text) c = c == '\\' ? '/' : c;
  }
  return text;
}

class DatabaseLocationTest : public ::testing::Test {
 protected:
  // Both variables are cleared first, so that values set on the machine running the tests cannot
  // decide a result.
  void SetUp() override {
    environment_.set(u"USERPROFILE", std::nullopt);
    environment_.set(u"CORVELLIUM_RESTART_CV_DIR", std::nullopt);
    testing::make_installation(root_);
  }

  // The given members replace those of the default document by top-level key. The file is
  // rewritten before the installation is opened, so each call yields a context for exactly these
  // members.
  InstallationContext context_with(const json& members) {
    json install = testing::default_install_document();
    install.update(members);
    write_file(root_ / "state" / "install.json", install.dump());
    return open_installation(root_, false);
  }

  // A configuration file below the test directory; returns its path as text.
  std::string write_config(const json& config) {
    // The path is the same on each call, so a later configuration replaces the one an earlier row
    // wrote.
    const fs::path path = directory_.path() / "app" / "conf" / "settings.json";
    write_file(path, config.dump());
    return path_to_utf8(path);
  }

  fs::path config_directory() const { return directory_.path() / "app" / "conf"; }

  // The order of these members matters: root_ is built from directory_, which must be declared
  // before it.
  ScopedEnvironment environment_;
  TemporaryDirectory directory_;
  fs::path root_ = directory_.path() / "root";
};

// The two relative workspaces fail at different moments. A relative workspace variable is refused
// even when a configuration names an absolute database, while a relative legacy workspace is only
// an error if it still decides the final path. A relative "db" is taken from the configuration's
// own directory, and a configuration without "db" means cv.db beside it.
TEST_F(DatabaseLocationTest, ResolvesInOrderAndTheLastSourceWins) {
  const json no_db = json::object();
  const struct {
    const char* name;
    std::optional<std::string> profile;
    std::optional<std::string> workspace;
    json install;
    std::optional<json> config;  // written and named by config_path
    std::string expected;        // a path, or the error
  } cases[] = {
      {"profile only", absolute_form("D:\\Users\\user1"), std::nullopt, json::object(), std::nullopt,
       absolute_form("D:\\Users\\user1\\cv\\cv.db")},
      {"profile with dot elements", absolute_form("D:\\Users\\.\\x\\..\\user1"), std::nullopt, json::object(),
       std::nullopt, absolute_form("D:\\Users\\user1\\cv\\cv.db")},
      {"workspace replaces the profile", absolute_form("D:\\Users\\user1"), absolute_form("D:\\work"), json::object(),
       std::nullopt, absolute_form("D:\\work\\cv.db")},
      {"empty workspace is ignored", absolute_form("D:\\Users\\user1"), "", json::object(), std::nullopt,
       absolute_form("D:\\Users\\user1\\cv\\cv.db")},
      {"legacy workspace wins over the environment", std::nullopt, absolute_form("D:\\work"),
       {{"legacy_workspace", absolute_form("E:\\old")}}, std::nullopt, absolute_form("E:\\old\\cv.db")},
      {"relative workspace", absolute_form("D:\\Users\\user1"), relative_form("work\\dir"), json::object(),
       json{{"db", absolute_form("F:\\x.db")}}, "Application workspace must be absolute"},
      {"workspace with a single leading backslash", std::nullopt, "\\work", json::object(), std::nullopt,
       "Application workspace must be absolute"},
      {"relative legacy workspace", absolute_form("D:\\Users\\user1"), std::nullopt,
       {{"legacy_workspace", relative_form("old\\ws")}}, std::nullopt, "Database path must be absolute"},
      {"config overrides a relative legacy workspace", std::nullopt, std::nullopt,
       {{"legacy_workspace", relative_form("old\\ws")}}, json{{"db", absolute_form("F:\\x.db")}},
       absolute_form("F:\\x.db")},
      {"legacy workspace not text", std::nullopt, std::nullopt, {{"legacy_workspace", 3}}, std::nullopt,
       "[json.exception.type_error.302] type must be string, but is number\nMember: legacy_workspace\nDocument: " +
           path_to_utf8(root_ / "state" / "install.json")},
      {"no profile and nothing else", std::nullopt, std::nullopt, json::object(), std::nullopt,
       "Database path must be absolute"},
      {"relative profile", relative_form("Users\\user1"), std::nullopt, json::object(), std::nullopt,
       "Database path must be absolute"},
      {"config db relative", std::nullopt, std::nullopt, json::object(), json{{"db", relative_form("data\\main.db")}},
       path_to_utf8(config_directory() / "data" / "main.db")},
      {"config db absolute", std::nullopt, std::nullopt, json::object(), json{{"db", absolute_form("F:\\x.db")}},
       absolute_form("F:\\x.db")},
      {"config without db", std::nullopt, std::nullopt, json::object(), no_db,
       path_to_utf8(config_directory() / "cv.db")},
      {"config db not text", std::nullopt, std::nullopt, json::object(), json{{"db", 1}},
       "[json.exception.type_error.302] type must be string, but is number\nMember: db\nDocument: " +
           path_to_utf8(config_directory() / "settings.json")},
  };
  for (const auto& c : cases) {
    // Both variables are set for each row, as nullopt also clears what the row before left behind.
    environment_.set(u"USERPROFILE", c.profile);
    environment_.set(u"CORVELLIUM_RESTART_CV_DIR", c.workspace);
    json install = c.install;
    // The path goes in at run time because the file must exist in this test's own directory. Rows
    // without a configuration leave the member out.
    if (c.config) install["config_path"] = write_config(*c.config);
    const InstallationContext context = context_with(install);
    std::string resolved;
    const std::string failure = failure_of([&] { resolved = path_to_utf8(database_path(context)); });
    // An empty failure text means that the call returned, so the one expected column can hold
    // either a path or an error.
    EXPECT_EQ(failure.empty() ? resolved : failure, c.expected) << c.name;
  }
}

// "D:\work" passes the workspace check, which accepts the Windows spelling anywhere, but the
// database path made from it has no root on POSIX. The error is therefore the later one about the
// database path.
TEST_F(DatabaseLocationTest, WindowsFormsAreAbsoluteTextButNoPathOnPosix) {
  if (windows_paths()) GTEST_SKIP() << "POSIX only: on Windows a drive-letter path is a real path";
  environment_.set(u"CORVELLIUM_RESTART_CV_DIR", "D:\\work");
  EXPECT_EQ(failure_of([&] { database_path(context_with(json::object())); }), "Database path must be absolute");
}

TEST_F(DatabaseLocationTest, ReadsUserVersionOnlyFromARegularFile) {
  const fs::path workspace = directory_.path() / "workspace";
  const fs::path database = workspace / "cv.db";
  environment_.set(u"CORVELLIUM_RESTART_CV_DIR", path_to_utf8(workspace));
  const InstallationContext context = context_with(json::object());
  fs::create_directories(workspace);
  const struct {
    const char* name;
    // Puts the row's file, directory or nothing at the database path. The workspace is empty
    // before each call.
    std::function<void()> make;
    std::string expected;  // the version, or the error
  } cases[] = {
      {"fresh database", [&] { make_database(database, 0); }, "0"},
      {"user_version 16", [&] { make_database(database, 16); }, "16"},
      {"negative 32-bit user_version", [&] { make_database(database, -2); }, "-2"},
      {"missing", [] {}, "Database missing; refusing to infer update compatibility"},
      {"a directory named cv.db", [&] { fs::create_directories(database); },
       "Database missing; refusing to infer update compatibility"},
      {"not a database", [&] { write_file(database, std::string(4096, 'x')); }, "Cannot read database schema"},
  };
  for (const auto& c : cases) {
    c.make();
    std::string version;
    const std::string failure = failure_of([&] { version = std::to_string(database_user_version(context)); });
    EXPECT_EQ(failure.empty() ? version : failure, c.expected) << c.name;
    // Windows refuses to remove a file that is still open.
    std::error_code error;
    // Copes with a file, a directory and a missing path alike; a missing one is no error, so the
    // "missing" row needs no case of its own.
    fs::remove_all(database, error);
    EXPECT_FALSE(error) << c.name << ": the database is still open: " << error.message();
    // Reading may not leave a log or other side file next to the database.
    EXPECT_TRUE(fs::is_empty(workspace)) << c.name << ": the read left files behind";
  }
}

TEST(EnvironmentVariable, TellsUnsetFromEmpty) {
  ScopedEnvironment environment;
  environment.set(u"CORVELLIUM_TEST_VARIABLE", std::nullopt);
  EXPECT_EQ(platform::environment_variable(u"CORVELLIUM_TEST_VARIABLE"), std::nullopt);
  environment.set(u"CORVELLIUM_TEST_VARIABLE", "");
  EXPECT_EQ(platform::environment_variable(u"CORVELLIUM_TEST_VARIABLE"), std::u16string());
  // The three bytes after the 300 letters are UTF-8 for U+4E2D, one UTF-16 unit, so the value read
  // back has 301 units. This covers a long value and the conversion together.
  environment.set(u"CORVELLIUM_TEST_VARIABLE", std::string(300, 'v') + "\xE4\xB8\xAD");
  EXPECT_EQ(platform::environment_variable(u"CORVELLIUM_TEST_VARIABLE"), std::u16string(300, u'v') + u"\u4E2D");
}

}  // namespace
}  // namespace native_update
