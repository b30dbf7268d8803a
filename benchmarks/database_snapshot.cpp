// The database snapshot and restore as the install transaction and the
// recovery run them, for the benchmark script.
//   database_snapshot snapshot <root>   takes state/database-backups/bench/before.db
//   database_snapshot restore <root>    writes it back from state/transaction.json
//   database_snapshot copy <from> <to>  the consistent copy alone
#include <cstdio>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "database/snapshot.h"
#include "foundation/state_files.h"
#include "foundation/text.h"

int main(int argc, char** argv) {
  using namespace native_update;
  try {
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "copy" && argc == 4) {
      copy_database_consistently(path_from_utf8(argv[2]), path_from_utf8(argv[3]));
      return 0;
    }
    if ((mode != "snapshot" && mode != "restore") || argc != 3) {
      std::fprintf(stderr, "usage: database_snapshot snapshot|restore ROOT | copy FROM TO\n");
      return 2;
    }
    InstallationContext context = open_installation(path_from_utf8(argv[2]), false);
    if (mode == "snapshot") {
      nlohmann::json journal = {{"id", "bench"}, {"phase", "preparing"}};
      const nlohmann::json release = {{"channel", "stable"},
                                      {"compatibility",
                                       {{"migration_required", true},
                                        {"track", "legacy251"},
                                        {"migration", "legacy251-schema17"},
                                        {"target_schema", 17}}}};
      snapshot_database_for_install(context, journal, release);
    } else {
      nlohmann::json journal = read_json_file(context.state_dir / "transaction.json");
      restore_database_from_journal(context, journal);
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
