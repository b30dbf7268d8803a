// Owners of SQLite connections and statements, so that every way out of a
// function finalises and closes what it opened.
#pragma once

#include <sqlite3.h>

#include <memory>

namespace native_update {

struct CloseConnection {
  void operator()(sqlite3* connection) const { sqlite3_close(connection); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// Declare a statement after the connection it belongs to, so that it is
// finalised first.
using Connection = std::unique_ptr<sqlite3, CloseConnection>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

}  // namespace native_update
